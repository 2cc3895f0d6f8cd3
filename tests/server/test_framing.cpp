#include "server/framing.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

TEST(Framing, LengthPrefixIsEightBytesBigEndian) {
  const auto p = encode_length(0x0102030405060708ULL);
  EXPECT_EQ((std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}), p);
  EXPECT_EQ(0x0102030405060708ULL, decode_length(p.data()));
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x04"
                        "0.05",
                        12),
            frame("0.05"));
}

TEST(Framing, BodyLimitAcceptsOneMebibyteAndNothingMore) {
  EXPECT_EQ(1048576u, request_body_length(encode_length(1048576).data()));
  for (std::uint64_t n : {1048577ULL, 0xFFFFFFFFFFFFFFFFULL, 1ULL << 63}) {
    try {
      request_body_length(encode_length(n).data());
      ADD_FAILURE() << n << " accepted";
    } catch (const ProtocolError& e) {
      EXPECT_STREQ("数据包过大", e.what());
    }
  }
}

TEST(Framing, DecodesActionAndParamsAndIgnoresOtherKeys) {
  auto r = decode_request(R"({"action": "angle_mode", "params": [[1, 2.5], 0.5], "x": 1})");
  EXPECT_EQ("angle_mode", r.action);
  EXPECT_EQ(Json::parse("[[1, 2.5], 0.5]"), r.params);

  r = decode_request(R"({"params": 1})");
  EXPECT_TRUE(r.action.is_null());
  r = decode_request(" {\"action\": \"get_T\"} \n");
  EXPECT_EQ("get_T", r.action);
  EXPECT_TRUE(r.params.is_null());
  r = decode_request(R"({"action": "a", "action": "b"})");
  EXPECT_EQ("b", r.action) << "the last of repeated keys counts";
  r = decode_request(R"({"params": {"action": "inner"}, "x": {"params": 2}})");
  EXPECT_TRUE(r.action.is_null()) << "a member of an inner object is not the request's";
  EXPECT_EQ(Json::parse(R"({"action": "inner"})"), r.params);
  r = decode_request(R"({"\u0061ction": "\u00e9", "params": 18446744073709551615})");
  EXPECT_EQ("\u00e9", r.action);
  EXPECT_TRUE(r.params.is_number_unsigned());
}

TEST(Framing, RefusesBodiesThatAreNotAUtf8JsonObject) {
  const struct {
    std::string body;
    std::string error_part;
  } cases[] = {
      {"", "invalid JSON"},
      {"[1, 2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"null", "not a JSON object"},
      {"{\"action\": ", "invalid JSON"},
      {"{\"action\": \"x\"} trailing", "invalid JSON"},
      {"{\"a\": 1e400}", "number overflow"},
      {"{\"a\": \"\xff\"}", "byte 0xff in position 7"},
      {"{\"a\": \"\xc0\x80\"}", "invalid UTF-8"},          // overlong NUL
      {"{\"a\": \"\xed\xa0\x80\"}", "invalid UTF-8"},      // surrogate
      {"{\"a\": \"\xf4\x90\x80\x80\"}", "invalid UTF-8"},  // above U+10FFFF
      {"{\"a\": \"\xe4\xb8\"}", "invalid UTF-8"},          // cut short
      {std::string(100000, '[') + std::string(100000, ']'), "invalid JSON"},
      {"{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}", "nested too deeply"},
  };
  for (const auto& c : cases) {
    try {
      decode_request(c.body);
      ADD_FAILURE() << "accepted: " << c.body.substr(0, 40);
    } catch (const ProtocolError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error_part))
          << c.body.substr(0, 40) << " -> " << e.what();
    }
  }
}

// A body's memory is bounded by its size: a long text is read, many small
// values in as many bytes are refused before they are built.
TEST(Framing, ReadsALongTextButRefusesABodyOfManySmallValues) {
  const std::string text(1000000, 'x');
  const auto r = decode_request(R"({"action": "emergency_stop", "params": ")" + text + "\"}");
  EXPECT_EQ(text, r.params);
  const struct {
    const char* name;
    std::string params;
  } cases[] = {
      {"empty objects", "{}"},
      {"empty lists", "[]"},
      {"numbers", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"action": "x", "params": [)" + c.params;
    while (body.size() < MAX_REQUEST_BODY_BYTES - 8) body += "," + c.params;
    body += "]}";
    try {
      decode_request(body);
      ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(("request too large to read: its values would take more than " +
                    std::to_string(REQUEST_MEMORY.of(body.size())) + " bytes")
                       .c_str(),
                   e.what());
    }
  }
}

TEST(Framing, AcceptsMultiByteUtf8) {
  const auto r = decode_request("{\"action\": \"急停\", \"params\": \"\xf0\x9f\x98\x80\"}");
  EXPECT_EQ("急停", r.action);
  EXPECT_EQ("\xf0\x9f\x98\x80", r.params);
}

}  // namespace
}  // namespace quorvel::server

#include <random>
#include <vector>

#include "server/memory_stream.h"

namespace quorvel::server {
namespace {

TEST(FrameReader, ReadsFramesAndNamesEachWayAFrameCanBreak) {
  const std::string big(1048576, ' ');
  const struct {
    const char* name;
    std::string bytes;
    bool stall;
    FrameRead result;   // when no error is expected
    const char* error;  // expected error text, or null
  } cases[] = {
      {"whole frame", frame("{}"), false, FrameRead::Frame, nullptr},
      {"empty body", frame(""), false, FrameRead::Frame, nullptr},
      {"body at the limit", frame(big), false, FrameRead::Frame, nullptr},
      {"closed before a frame", "", false, FrameRead::PeerClosed, nullptr},
      {"quiet before a frame", "", true, FrameRead::Idle, nullptr},
      {"closed inside the prefix", frame("{}").substr(0, 3), false, FrameRead::Frame, "连接中断"},
      {"closed inside the body", frame("{\"a\": 1}").substr(0, 12), false, FrameRead::Frame, "连接中断"},
      {"stalled inside the prefix", frame("{}").substr(0, 5), true, FrameRead::Frame, "timed out"},
      {"stalled inside the body", frame("{\"a\": 1}").substr(0, 10), true, FrameRead::Frame, "timed out"},
      {"one byte over the limit", frame(big + " ").substr(0, 8), false, FrameRead::Frame, "数据包过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream in(c.bytes, c.stall);
    FrameReader reader;
    std::string body = "stale";
    try {
      const FrameRead r = reader.read(in, body);
      EXPECT_EQ(nullptr, c.error) << "no error raised";
      EXPECT_EQ(c.result, r);
      if (r == FrameRead::Frame) {
        EXPECT_EQ(c.bytes.substr(8), body);
      }
    } catch (const ProtocolError& e) {
      ASSERT_NE(nullptr, c.error) << e.what();
      EXPECT_STREQ(c.error, e.what());
    }
  }
}

// A length prefix alone reserves no more than the first step of the body,
// and a body takes at most twice what has arrived of it.
TEST(FrameReader, ABodyGrowsAsItsBytesArrive) {
  const std::string prefix = frame(std::string(1048576, ' ')).substr(0, 8);
  for (const std::size_t arrived : {std::size_t{0}, std::size_t{10}, std::size_t{200000}}) {
    SCOPED_TRACE(arrived);
    MemoryStream in(prefix + std::string(arrived, ' '), true);
    FrameReader reader;
    std::string body;
    EXPECT_THROW(reader.read(in, body), ProtocolError);
    EXPECT_LE(body.capacity(), std::max(FIRST_BODY_STEP, 2 * arrived) + 64);
  }
}

TEST(FrameReader, ReadsBackToBackFramesInOrder) {
  MemoryStream in(frame("1") + frame("") + frame("[2]"));
  FrameReader reader;
  std::string body;
  for (const char* expected : {"1", "", "[2]"}) {
    ASSERT_EQ(FrameRead::Frame, reader.read(in, body));
    EXPECT_EQ(expected, body);
  }
  EXPECT_EQ(FrameRead::PeerClosed, reader.read(in, body));
}

// The bodies of the frames in `stream`, read until it ends; the text of the
// error that ended it, if any, as a last entry "error: ...".
std::vector<std::string> read_all(MemoryStream& in) {
  FrameReader reader;
  std::vector<std::string> out;
  std::string body;
  try {
    while (reader.read(in, body) == FrameRead::Frame) out.push_back(body);
  } catch (const ProtocolError& e) {
    out.push_back(std::string("error: ") + e.what());
  }
  return out;
}

// However the bytes of two frames are cut into receives, the same two
// bodies come out: a cut inside the first prefix, in the first body, between
// the frames, inside the second prefix or the second body.
TEST(FrameReader, ACutAtAnyByteGivesTheSameFrames) {
  const std::string first = R"({"action": "robodk_simu", "params": null})";
  const std::string second = R"({"action": "servo_gripper", "params": 45})";
  const std::string bytes = frame(first) + frame(second);
  const std::vector<std::string> expected{first, second};
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    MemoryStream in(bytes, false, {cut});
    EXPECT_EQ(expected, read_all(in));
  }
  std::vector<std::size_t> every_byte(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) every_byte[i] = i;
  MemoryStream one_by_one(bytes, false, every_byte);
  EXPECT_EQ(expected, read_all(one_by_one));
  EXPECT_EQ(bytes.size(), one_by_one.receives());
}

// What arrives in one receive is read as far as it goes: several frames in
// one segment cost one receive, and a long stream of small frames about one
// receive per READ_CHUNK bytes; a body longer than the chunk goes on in the
// receives after it, and the frame behind it is read in order.
TEST(FrameReader, OneReceiveTakesAsManyFramesAsHaveArrived) {
  {
    MemoryStream in(frame("{}") + frame("") + frame("[1, 2]"));
    EXPECT_EQ((std::vector<std::string>{"{}", "", "[1, 2]"}), read_all(in));
    EXPECT_EQ(1u, in.receives());
  }
  {
    std::string bytes;
    std::vector<std::string> bodies;
    for (int i = 0; bytes.size() < 200000; ++i) {
      bodies.push_back(std::to_string(i));
      bytes += frame(bodies.back());
    }
    MemoryStream in(bytes);
    EXPECT_EQ(bodies, read_all(in));
    EXPECT_LE(in.receives(), bytes.size() / (FrameReader::READ_CHUNK - LENGTH_PREFIX_BYTES) + 2);
  }
  {
    const std::string large(3 * FrameReader::READ_CHUNK + 5, 'x');
    MemoryStream in(frame("a") + frame(large) + frame("b"));
    EXPECT_EQ((std::vector<std::string>{"a", large, "b"}), read_all(in));
  }
}

// A whole frame followed by part of the next: the whole one is served, and
// the part ends the stream as a frame broken off (the peer closed) or
// stalled (nothing more came within the time-out).
TEST(FrameReader, AFrameFollowedByPartOfTheNext) {
  const std::string whole = frame(R"({"action": "get_T"})");
  const std::string next = frame(R"({"action": "robodk_simu"})");
  const struct {
    const char* name;
    std::size_t part;  // bytes of the next frame that arrive
    bool stall;
    const char* error;
  } cases[] = {
      {"half of its prefix, then the end", 4, false, "连接中断"},
      {"half of its body, then the end", 8 + 10, false, "连接中断"},
      {"its prefix alone, then the end", 8, false, "连接中断"},
      {"half of its prefix, then nothing", 4, true, "timed out"},
      {"half of its body, then nothing", 8 + 10, true, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream in(whole + next.substr(0, c.part), c.stall);
    EXPECT_EQ((std::vector<std::string>{whole.substr(8), std::string("error: ") + c.error}), read_all(in));
  }
}

// Frames of random lengths, some longer than a chunk, cut into receives at
// random places: each body comes out whole and in order.
TEST(FrameReader, RandomFramesInRandomPiecesComeOutInOrder) {
  std::mt19937 random(43);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> bodies;
    std::string bytes;
    for (int i = 0; i < 50; ++i) {
      std::string body(std::uniform_int_distribution<std::size_t>(0, 3 * FrameReader::READ_CHUNK)(random),
                       ' ');
      for (char& ch : body) ch = static_cast<char>('a' + random() % 26);
      bytes += frame(body);
      bodies.push_back(std::move(body));
    }
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 200; ++i)
      cuts.push_back(std::uniform_int_distribution<std::size_t>(1, bytes.size() - 1)(random));
    MemoryStream in(bytes, false, cuts);
    EXPECT_EQ(bodies, read_all(in));
  }
}

// Each frame has its own deadline, also one that was already at hand in
// the bytes of an earlier receive: it is started at the frame's first byte
// and ended with the frame, whole or broken.
TEST(FrameReader, EveryFrameStartsAndEndsItsDeadline) {
  struct Watched : MemoryStream {
    using MemoryStream::MemoryStream;
    void frame_started() override {
      events += open ? "S!" : "S";
      open = true;
    }
    void frame_ended() override {
      events += open ? "E" : "E!";
      open = false;
    }
    std::string events;
    bool open = false;
  };
  Watched in(frame("1") + frame("2") + frame("3").substr(0, 5));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "error: 连接中断"}), read_all(in));
  EXPECT_EQ("SESESE", in.events);
  Watched idle("", true);
  EXPECT_EQ(std::vector<std::string>{}, read_all(idle));
  EXPECT_EQ("", idle.events) << "no frame began";
}

}  // namespace
}  // namespace quorvel::server
