// Stand-ins for the page's two host objects until the real bridges are
// built: objects of the same names with nothing published, so the channel,
// the page's connection and the tab's order of construction are already the
// real ones. The program chooses its bridges in one place, program_bridges
// of viz_module.cpp; tests hand theirs in through VizTabOptions::bridges.
// The tab builds these when it is given none.
//
// Threads: GUI thread. Ownership: children of the tab. Errors: none.
#pragma once

#include <QObject>

namespace quorvel::viz::standin {

class VizBridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};

class CloudBridge : public QObject {
  Q_OBJECT
 public:
  // The real one is built on the page bridge.
  CloudBridge(QObject* /*bridge*/, QObject* parent) : QObject(parent) {}
};

}  // namespace quorvel::viz::standin
