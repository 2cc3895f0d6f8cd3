// Requests that expect an answer carry a `req_id`; the host repeats it in the
// answer. This module numbers the requests, remembers the open ones, and
// settles each with the answer that carries its id. An answer marked
// `dropped` (the host computed a newer request of the same kind instead)
// settles its request as dropped. `latest` tells whether an answer belongs to
// the newest request of a channel, so that a slow answer to an old drag
// position never overwrites a newer one.

export function createRequests(prefix = 'r') {
  let seq = 0;
  const pending = new Map();
  const newest = new Map();
  return {
    // A new id for a request; `channel` (optional) names a stream of requests
    // of which only the newest answer matters.
    open(channel, onAnswer) {
      const id = `${prefix}${++seq}`;
      pending.set(id, { channel, onAnswer });
      if (channel) newest.set(channel, id);
      return id;
    },
    // Settles the request the answer names. Returns what happened:
    // 'unknown' (no such open request), 'dropped', 'stale' (a newer request
    // of its channel exists) or 'answered'.
    settle(answer) {
      if (!answer || typeof answer !== 'object') return 'unknown';
      const id = answer.req_id;
      const entry = pending.get(id);
      if (!entry) return 'unknown';
      pending.delete(id);
      if (answer.dropped === true) return 'dropped';
      const stale = entry.channel && newest.get(entry.channel) !== id;
      if (entry.onAnswer) entry.onAnswer(answer, { stale: Boolean(stale) });
      return stale ? 'stale' : 'answered';
    },
    latest(channel, id) { return newest.get(channel) === id; },
    isOpen: (id) => pending.has(id),
    openCount: () => pending.size,
  };
}
