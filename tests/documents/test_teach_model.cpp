// Teach recording maths: trimming, resampling, smoothing, point strings,
// speeds, densified playback, the pre-check and the recording validators.
#include "documents/teach_model.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::documents::teach_model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the path a teach recording takes from timed samples to playback, stage by stage. Samples
// are trimmed to their moving part, resampled onto an even grid and smoothed into rows of six
// joint angles in degrees. Rows are stored as comma-separated point strings, stretched to a
// playback speed and turned into trajectory points in radians. Limits, motor speeds and whole
// recordings are validated alongside. Many inputs start from the row below and move a single
// joint, so the expected figures can be worked out by hand.
constexpr Row UPRIGHT = {180, 90, 83, 30, 110, 30};

// Rows that differ from UPRIGHT only in joint `joint` (0-based).
Rows joint_rows(std::size_t joint, const std::vector<double>& values) {
  Rows rows;
  for (double v : values) {
    Row r = UPRIGHT;
    r[joint] = v;
    rows.push_back(r);
  }
  return rows;
}

// Reads one joint back out of the rows, the counterpart of joint_rows.
std::vector<double> column(const Rows& rows, std::size_t joint) {
  std::vector<double> out;
  for (const Row& r : rows) out.push_back(r[joint]);
  return out;
}

// --- point strings ----------------------------------------------------------

TEST(PointStrings, EncodeWritesTwoDecimalsFromTheBinaryValue) {
  struct Case {
    Row row;
    const char* text;
  };
  // Rounding works on the double as stored, not on the decimal literal. 0.375 is an exact tie like
  // 0.125, but goes up to 0.38 because 8 is the even digit.
  const Case cases[] = {
      {UPRIGHT, "180.00,90.00,83.00,30.00,110.00,30.00"},
      // 0.125 is an exact tie (to even); 2.675 and 1.005 are stored below
      // their ties, 0.005 above.
      {{0.125, 2.675, 1.005, 0.005, 0.375, 339.999}, "0.12,2.67,1.00,0.01,0.38,340.00"},
      // Zero results never carry a sign.
      {{-0.0, -0.001, -0.004, 1e-9, 12.3456, -12.3456}, "0.00,0.00,0.00,0.00,12.35,-12.35"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_point(c.row), c.text);
  // The empty initialiser makes a row of six zeros, so it encodes to six numbers and not to an
  // empty text.
  EXPECT_THAT(encode_points(Rows{UPRIGHT, {}}),
              ElementsAre("180.00,90.00,83.00,30.00,110.00,30.00", "0.00,0.00,0.00,0.00,0.00,0.00"));
  EXPECT_EQ(encode_points_json(Rows{UPRIGHT}), Json::parse(R"(["180.00,90.00,83.00,30.00,110.00,30.00"])"));
}

TEST(PointStrings, DecodeReadsSixNumbersWithBlanksAllowed) {
  // The second point mixes the accepted spellings: blanks around a number, a leading plus, an
  // exponent, and no digit before or after the decimal point.
  const Decoded d = decode_points(Json::parse(R"(["180,90,83,30,110,30", " 1.5 ,+2, -3 ,4e1,.5,6."])"));
  ASSERT_TRUE(d) << *d.error;
  EXPECT_THAT(d.rows, ElementsAre(UPRIGHT, Row{1.5, 2, -3, 40, 0.5, 6}));
  // An empty list is no fault here; the minimum of two points is enforced by validate_teach.
  EXPECT_TRUE(decode_points(Json::array()));
}

TEST(PointStrings, DecodeRefusesWithTheFirstFault) {
  struct Case {
    const char* points;
    const char* error;
  };
  // A wrong count quotes the whole point, a bad number only its piece, with blanks kept as in '
  // 6a'. With several points, a sound first one does not hide a fault in the second.
  const Case cases[] = {
      {R"(["1,2,3"])", "teach point must have 6 values: '1,2,3'"},
      {R"(["1,2,3,4,5,6,7"])", "teach point must have 6 values: '1,2,3,4,5,6,7'"},
      {R"(["1,2,3,4,5,6", "1,2"])", "teach point must have 6 values: '1,2'"},
      // A piece that is no number fails before the count is known.
      {R"(["1,2,x"])", "could not convert string to float: 'x'"},
      {R"(["1,2,3,4,5, 6a"])", "could not convert string to float: ' 6a'"},
      {R"([""])", "could not convert string to float: ''"},
      {R"(["1,,3,4,5,6"])", "could not convert string to float: ''"},
      // Numbers that are not finite never enter a path.
      {R"(["nan,2,3,4,5,6"])", "could not convert string to float: 'nan'"},
      {R"(["1,inf,3,4,5,6"])", "could not convert string to float: 'inf'"},
      {R"(["1,2,-Infinity,4,5,6"])", "could not convert string to float: '-Infinity'"},
      {R"(["1,2,3,1e400,5,6"])", "could not convert string to float: '1e400'"},
      {R"(["1,2,3,0x10,5,6"])", "could not convert string to float: '0x10'"},
      // Entries that are not texts.
      {R"([5])", "teach point must have 6 values: 5"},
      {R"([[1, 2, 3, 4, 5, 6]])", "teach point must have 6 values: [1, 2, 3, 4, 5, 6]"},
      {R"("1,2,3,4,5,6")", "teach points must be a list"},
  };
  for (const Case& c : cases) {
    const Decoded d = decode_points(Json::parse(c.points));
    EXPECT_FALSE(d) << c.points;
    EXPECT_EQ(d.error.value_or(""), c.error) << c.points;
  }
  // A value too small for a double reads as zero.
  EXPECT_EQ(decode_points(Json::parse(R"(["1e-400,0,0,0,0,0"])")).rows.at(0)[0], 0.0);
}

TEST(PointStrings, ClampPullsEachColumnIntoItsLimits) {
  // Each column has its own range: 181 drops to 180 on joint 2, 400 to 335 on joint 4, and -1e9
  // rises to 0 on joint 5. 163 is exactly joint 3's upper limit and stays.
  const Rows clamped = clamp_to_limits(Rows{{-0.5, 181, 163, 400, -1e9, 335.01}, UPRIGHT});
  EXPECT_THAT(clamped, ElementsAre(Row{0, 180, 163, 335, 0, 335}, UPRIGHT));
  EXPECT_THAT(clamp_to_limits(Rows{}), IsEmpty());
  EXPECT_EQ(encode_point(clamped[0]), "0.00,180.00,163.00,335.00,0.00,335.00");
}

// --- still window, trimming, resampling, smoothing ----------------------------

// Samples every 0.02 s over 5 s; joint 1 rises at 10 deg/s from the 1.00 s
// to the 3.00 s sample and stands still otherwise.
std::vector<Sample> five_second_recording() {
  std::vector<Sample> samples;
  for (int k = 0; k <= 250; ++k) {
    // Times are products and not running sums, so rounding errors do not pile up over the 251
    // samples.
    const double t = k * 0.02;
    Row q = UPRIGHT;
    // k is held between 50 and 150, so the offset grows from 0 to 10 x 100 x 0.02 = 20 degrees and
    // joint 1 goes from 180 to 200.
    q[0] += 10.0 * (std::min(std::max(k, 50), 150) - 50) * 0.02;
    samples.push_back({t, q});
  }
  return samples;
}

TEST(StillWindow, MarginsAroundTheFirstAndLastFastInterval) {
  const auto samples = five_second_recording();
  std::vector<double> t;
  Rows q;
  for (const Sample& s : samples) t.push_back(s.t), q.push_back(s.q);

  // The first fast interval begins at 1.00 s and the last ends at 3.00 s. A margin of 0.2 s on
  // either side gives 0.8 and 3.2.
  const Window w = still_window(t, q);
  EXPECT_DOUBLE_EQ(w.start, 0.8);
  EXPECT_DOUBLE_EQ(w.end, 3.2);

  const Timed kept = trim_still(t, q);
  ASSERT_EQ(kept.t.size(), 121u);  // the samples from 0.80 s to 3.20 s
  // The kept times are shifted to start at zero, while the rows stay as recorded: samples 40 to
  // 160, which is 160 - 40 + 1 = 121 of them.
  EXPECT_EQ(kept.t.front(), 0.0);
  EXPECT_NEAR(kept.t.back(), 2.4, 1e-12);
  EXPECT_EQ(kept.q.front(), q[40]);
  EXPECT_EQ(kept.q.back(), q[160]);

  // Movement up to the very end: the window ends with the recording.
  const Window tail = still_window(std::vector<double>{0, 1, 2, 3}, joint_rows(0, {0, 0, 0, 5}));
  // Only the interval from 2 to 3 is fast. Its start less 0.2 is 1.8, and its end plus 0.2 is cut
  // back to the last sample at 3.
  EXPECT_EQ(tail, (Window{1.8, 3}));
}

TEST(StillWindow, ShortStillAndEmptyRecordings) {
  struct Case {
    const char* name;
    std::vector<double> t;
    Rows q;
    Window window;
  };
  // Below three samples the whole recording is the window, even for a move of 90 degrees in 0.2 s.
  // In the last case 1e-5 degrees over the substituted 1e-6 s counts as 10 deg/s, so that instant
  // is fast and gets 0.2 s on both sides.
  const Case cases[] = {
      {"none", {}, {}, {0, 0}},
      {"two samples", {0.5, 0.7}, joint_rows(0, {0, 90}), {0.5, 0.7}},
      {"still", {0, 1, 2}, joint_rows(0, {10, 10.5, 11}), {0, 2}},
      // 1 deg/s exactly is still; a zero interval counts as 1e-6 s.
      {"threshold", {0, 1, 2}, joint_rows(0, {10, 11, 12}), {0, 2}},
      {"zero interval", {0, 1, 1, 2}, joint_rows(0, {0, 0, 1e-5, 1e-5}), {0.8, 1.2}},
  };
  for (const Case& c : cases) EXPECT_EQ(still_window(c.t, c.q), c.window) << c.name;
}

TEST(Resample, LinearInterpolationOnTheGrid) {
  const Timed r = resample(std::vector<double>{1.0, 1.05, 1.1}, joint_rows(0, {0, 1, 3}), 0.02);
  ASSERT_EQ(r.t.size(), 6u);  // floor(0.1 / 0.02) + 1
  // Samples are 0.05 s apart, so the grid falls between them: 0.06 s lies a fifth of the way from
  // 1 to 3, giving 1 + 2 x 0.2 = 1.4. Output times start at zero although the input starts at 1.0.
  const std::vector<double> want = {0, 0.4, 0.8, 1.4, 2.2, 3};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_DOUBLE_EQ(r.t[k], k * 0.02);
    EXPECT_NEAR(r.q[k][0], want[k], 1e-12) << k;
    EXPECT_EQ(r.q[k][1], 90);
  }
  // A single sample still gives two rows, both its value.
  const Timed one = resample(std::vector<double>{3}, Rows{UPRIGHT}, 0.02);
  EXPECT_THAT(one.q, ElementsAre(UPRIGHT, UPRIGHT));
  EXPECT_THAT(resample({}, {}, 0.02).q, IsEmpty());
  // An interval that is no positive number, or a path beyond reason, is refused.
  const std::vector<double> t = {0, 1};
  const Rows q = {UPRIGHT, UPRIGHT};
  EXPECT_THROW(resample(t, q, 0), std::invalid_argument);
  EXPECT_THROW(resample(t, q, std::nan("")), std::invalid_argument);
  // One second at 1e-9 s a step would ask for about a billion rows.
  EXPECT_THROW(resample(t, q, 1e-9), std::invalid_argument);
  // densify refuses a speed that is not a number in the same way.
  EXPECT_THROW(densify(q, 50, std::nan("")), std::invalid_argument);
}

TEST(Smooth, CentredMeanWithFewerRowsAtTheEnds) {
  const Rows q = joint_rows(0, {0, 0, 10, 0, 0, 0});
  struct Case {
    int w;
    std::vector<double> joint1;
  };
  // With w 5 a row is averaged with up to two neighbours on each side. Row 0 has three rows, 10 /
  // 3; row 1 has four, 10 / 4 = 2.5; row 2 has all five, 10 / 5 = 2. An even w reaches w / 2 rows
  // each way, so 2 acts like 3. Widths 1 and 0 change nothing.
  const Case cases[] = {
      {5, {10.0 / 3, 2.5, 2, 2, 2.5, 0}},
      {4, {10.0 / 3, 2.5, 2, 2, 2.5, 0}},  // widened to 5
      {2, {0, 10.0 / 3, 10.0 / 3, 10.0 / 3, 0, 0}},
      {1, {0, 0, 10, 0, 0, 0}},
      {0, {0, 0, 10, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Rows s = smooth(q, c.w);
    EXPECT_EQ(column(s, 0), c.joint1) << "w " << c.w;
    // The joint that stands still must come out at exactly 90, also at the ends where fewer rows
    // are averaged.
    EXPECT_EQ(column(s, 1), std::vector<double>(6, 90)) << "w " << c.w;
  }
}

TEST(FromSamples, RowsAtFiftyHertz) {
  // Three samples of a still arm over 2 s: the whole recording, 101 rows.
  const std::vector<Sample> still = {{0, UPRIGHT}, {1, UPRIGHT}, {2, UPRIGHT}};
  // 2 s at 50 rows a second give 2 / 0.02 + 1 = 101 rows. Samples a whole second apart are enough,
  // because the gaps are interpolated.
  const Rows rows = from_samples(still);
  EXPECT_EQ(rows.size(), 101u);
  EXPECT_EQ(rows.front(), UPRIGHT);
  EXPECT_EQ(rows.back(), UPRIGHT);

  // The trimmed five-second recording keeps 2.40 s: 121 rows, smoothed.
  const Rows moved = from_samples(five_second_recording());
  ASSERT_EQ(moved.size(), 121u);
  // The 0.2 s margins leave ten still steps at each end, more than the smoothing reaches, so the
  // end values remain 180 and 200.
  EXPECT_NEAR(moved.front()[0], 180, 1e-9);
  // Row 60 lies at 0.8 + 60 x 0.02 = 2.0 s, halfway up the ramp. A centred mean does not shift a
  // straight line, so smoothing leaves 190 in place.
  EXPECT_NEAR(moved[60][0], 190, 1e-9);  // the middle of the ramp
  EXPECT_NEAR(moved.back()[0], 200, 1e-9);
  // Without trimming the whole 5 s stays.
  EXPECT_EQ(from_samples(five_second_recording(), 50, 5, false).size(), 251u);

  // Too short, or no time at all.
  EXPECT_THAT(from_samples(std::vector<Sample>{{0, UPRIGHT}, {1, UPRIGHT}}), IsEmpty());
  // Three samples would be enough, but they share one time, so there is no span to resample.
  EXPECT_THAT(from_samples(std::vector<Sample>{{1, UPRIGHT}, {1, UPRIGHT}, {1, UPRIGHT}}), IsEmpty());
}

TEST(RecordStats, FiguresOfTheFiveSecondRecording) {
  const RecordStats s = record_stats(five_second_recording());
  // 251 samples over 5 s have 250 intervals, so the rate is 250 / 5 = 50. The window from 0.8 to
  // 3.2 cuts 0.8 s at the start and 5 - 3.2 = 1.8 s at the end, which leaves 2.4 s.
  EXPECT_EQ(s, (RecordStats{251, 5.0, 50.0, 0.8, 1.8, 2.4, 2.4}));
  // With two samples only the count is filled in; the other figures keep their defaults.
  EXPECT_EQ(record_stats(std::vector<Sample>{{0, UPRIGHT}, {1, UPRIGHT}}), (RecordStats{2}));
  // Three still samples: nothing trimmed, 101 rows over 2 s.
  const std::vector<Sample> still = {{10, UPRIGHT}, {10.5, UPRIGHT}, {12, UPRIGHT}};
  // The times start at 10, yet only differences matter. The rate again counts intervals and not
  // samples: (3 - 1) / 2 = 1.
  EXPECT_EQ(record_stats(still), (RecordStats{3, 2.0, 1.0, 0.0, 0.0, 2.0, 2.0}));
}

// --- speeds -------------------------------------------------------------------

TEST(Speeds, StepSpeedAndMotorRpm) {
  // The result carries a factor of 1.2 over the plain difference: 0.1 / 0.02 = 5 becomes 6 deg/s,
  // and 0.2 / 0.02 = 10 becomes 12.
  const Rows v = step_speed(joint_rows(0, {0, 0.1, 0.3}), 0.02);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_DOUBLE_EQ(v[0][0], 6);  // row 0 takes row 1's speed
  EXPECT_DOUBLE_EQ(v[1][0], 6);
  EXPECT_DOUBLE_EQ(v[2][0], 12);
  EXPECT_EQ(v[2][1], 0);
  // A single row has no neighbour to take a speed from, so its speed is zero.
  EXPECT_THAT(step_speed(Rows{UPRIGHT}, 0.02), ElementsAre(Row{}));
  // 6 deg/s is one turn a minute at the joint, which the ratio 25 multiplies to 25 at the motor.
  EXPECT_DOUBLE_EQ(deg_s_to_rpm(6, 25), 25);
  EXPECT_DOUBLE_EQ(deg_s_to_rpm(360, 1), 60);

  const Rows c = central_diff(joint_rows(0, {0, 1, 4}), 0.5);
  // The ends use their one neighbour, (1 - 0) / 0.5 = 2 and (4 - 1) / 0.5 = 6; the middle spans
  // both, (4 - 0) / 1 = 4. The factor 1.2 of step_speed does not apply here.
  EXPECT_EQ(column(c, 0), (std::vector<double>{2, 4, 6}));
}

TEST(Speeds, PeakRpmAndMaxSafeSpeed) {
  struct Case {
    const char* name;
    Rows rows;
    double peak_joint;  // rpm of the moving joint at speed 1
    double safe;
  };
  // The safe speed is 200 rpm over the peak, held between 0.05 and 1. 400 rpm gives 0.5; 10000 rpm
  // would give 0.02 and is raised to 0.05. A still arm has no peak to divide by and gets 1.
  const Case cases[] = {
      // 0.1 deg per 20 ms x 1.2 = 6 deg/s = 25 rpm on motor 1: 200 / 25 = 8, clamped.
      {"25 rpm", joint_rows(0, {0, 0.1, 0.2}), 25, 1.0},
      {"400 rpm", joint_rows(0, {0, 1.6}), 400, 0.5},
      {"10000 rpm", joint_rows(0, {0, 40}), 10000, 0.05},
      {"still", joint_rows(0, {5, 5, 5}), 0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(peak_rpm(c.rows)[0], c.peak_joint, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(max_safe_speed(c.rows), c.safe) << c.name;
  }
  // The most demanding motor decides: joint 3 (ratio 25) needs 250 rpm for
  // 1 degree a step, joint 6 (ratio 1) 500 rpm for 50 degrees.
  Rows both = joint_rows(2, {83, 84});
  EXPECT_NEAR(max_safe_speed(both), 0.8, 1e-12);
  // Joint 3 still needs its 250 rpm, but 200 / 500 = 0.4 is now below 200 / 250 = 0.8 and takes
  // over.
  both[1][5] += 50;
  EXPECT_NEAR(max_safe_speed(both), 0.4, 1e-12);
  // At half speed a step takes 40 ms: half the rpm.
  EXPECT_NEAR(peak_rpm(joint_rows(0, {0, 1.6}), 50, 0.5)[0], 200, 1e-9);
  // One row makes no step, so the demand is zero on all six motors.
  EXPECT_EQ(peak_rpm(Rows{UPRIGHT}), arm::Joints{});
}

// --- densify and playback -----------------------------------------------------

TEST(Densify, RowCountsAreExactForWholeSlowDowns) {
  // Joint 1 steps 1 degree a row, so every densified row shows its time.
  struct Case {
    std::size_t rows;
    double speed;
    std::size_t out;  // (rows - 1) x 1/speed + 1
  };
  // 100 rows have 99 steps, and at a quarter speed each becomes four: 99 x 4 + 1 = 397. In the
  // 120-row case simply cutting off the fraction would give 237 steps instead of 238 and lose a
  // row, so the count has to tolerate rounding error.
  const Case cases[] = {
      {100, 0.25, 397}, {120, 0.5, 239},  // 119 x 0.04 / 0.02 lands at 237.99999999999997
      {2, 0.1, 11},     {3000, 0.5, 5999}, {3000, 0.25, 11997}, {7, 0.2, 31},
  };
  for (const Case& c : cases) {
    std::vector<double> values;
    for (std::size_t k = 0; k < c.rows; ++k) values.push_back(static_cast<double>(k) * 0.01);
    const Rows rows = joint_rows(0, values);
    const Densified d = densify(rows, 50, c.speed);
    EXPECT_EQ(d.dt, 0.02) << c.rows << " at " << c.speed;
    ASSERT_EQ(d.rows.size(), c.out) << c.rows << " at " << c.speed;
    // Compared exactly: playback must end on the recorded last row itself, not on an interpolated
    // value near it.
    EXPECT_EQ(d.rows.back(), rows.back());
    // The second-last row lies one output step before the end.
    const double step = 0.01 * c.speed;
    EXPECT_NEAR(d.rows[c.out - 2][0], rows.back()[0] - step, 1e-9) << c.rows << " at " << c.speed;
  }
}

TEST(Densify, FastEnoughPathsStayAsTheyAre) {
  const Rows rows = joint_rows(0, {0, 1, 2});
  // At full speed the rows already lie 1 / 50 = 0.02 s apart, so nothing has to be inserted.
  const Densified same = densify(rows);
  EXPECT_EQ(same.dt, 0.02);
  EXPECT_EQ(same.rows, rows);
  const Densified faster = densify(rows, 50, 2.0);
  // Faster playback shortens the interval to 0.02 / 2 and keeps the rows, so no recorded point is
  // dropped.
  EXPECT_EQ(faster.dt, 0.01);
  EXPECT_EQ(faster.rows, rows);
  const Densified one = densify(Rows{UPRIGHT}, 50, 0.5);
  // With one row there is nothing to interpolate between, so only the interval is stretched, to
  // 0.02 / 0.5 = 0.04.
  EXPECT_EQ(one.dt, 0.04);
  EXPECT_THAT(one.rows, ElementsAre(UPRIGHT));
}

TEST(Playback, TrajectoryPointsInSolverUnits) {
  const Playback p = playback(joint_rows(0, {180, 180.1, 180.3}));
  EXPECT_EQ(p.dt, 0.02);
  EXPECT_EQ(p.times, (std::vector<double>{0, 0.02, 0.04}));
  ASSERT_EQ(p.points.size(), 3u);
  constexpr double rad = std::numbers::pi / 180;
  // The upright row is the solver's zero pose, so 180 degrees on joint 1 and the upright angles of
  // the other joints all become 0 rad.
  EXPECT_EQ(p.points[0].positions, std::vector<double>(6, 0.0));
  EXPECT_NEAR(p.points[2].positions[0], 0.3 * rad, 1e-12);
  // Velocities come with the factor of step_speed, 0.1 / 0.02 x 1.2 = 6 deg/s, and the first point
  // borrows the second one's.
  EXPECT_NEAR(p.points[0].velocities[0], 6 * rad, 1e-9);
  EXPECT_NEAR(p.points[2].velocities[0], 12 * rad, 1e-9);
  EXPECT_EQ(p.points[2].velocities[1], 0);
  EXPECT_THAT(p.points[2].accelerations, IsEmpty());
  EXPECT_EQ(p.points[2].time_from_start, Dur(0.04));
  // 0.04 s must become exactly 40 million nanoseconds; a conversion that lost a fraction would be
  // off by one.
  EXPECT_EQ(p.points[2].time_from_start.nanosec, 40000000);

  // At a quarter speed: 0.02 s apart, times k x 0.02 never summed.
  const Playback slow = playback(joint_rows(0, {180, 181}), 50, 0.25);
  // The single step becomes four at a quarter speed, hence five points. The last is due at 4 x
  // 0.02 = 0.08 s, and the middle one lies half a degree along.
  ASSERT_EQ(slow.points.size(), 5u);
  EXPECT_EQ(slow.times[3], 3 * 0.02);
  EXPECT_EQ(slow.points[4].time_from_start, Dur(0.08));
  EXPECT_NEAR(slow.points[2].positions[0], 0.5 * rad, 1e-12);
}

// --- pre-check ------------------------------------------------------------------

TEST(Precheck, LimitErrorsPerJointThenWarnings) {
  Rows rows = joint_rows(0, {-1, 5, 341, -2});
  rows[3][2] = 170;
  // Speeds are passed in and not derived from the rows, so joint 4 can trigger the motor warning
  // although its angle does not change.
  Rows speeds(4, Row{});
  speeds[1][3] = 150;  // motor 4: 150 / 360 x 60 x 10 = 250 rpm
  const Precheck p = precheck(rows, speeds);
  // A message pairs the extreme value with the first offender, which may be different points:
  // joint 1 is lowest at point 3 with -2, yet first falls below at point 0. Points count from 0
  // and joints from 1, with a joint's lower limit reported before its upper.
  EXPECT_THAT(p.errors, ElementsAre("关节1 有 2 点低于下限 0°（最小 -2.00°，首个在第 0 点）",
                                    "关节1 有 1 点高于上限 340°（最大 341.00°，首个在第 2 点）",
                                    "关节3 有 1 点高于上限 163°（最大 170.00°，首个在第 3 点）"));
  // 343 degrees is the step from 341 down to -2, and 87 the step from 83 to 170. Jump warnings
  // come before those about motor speed.
  EXPECT_THAT(p.warnings, ElementsAre("关节1 相邻点最大跳变 343.00°（> 5.0°，回放会很猛）",
                                      "关节3 相邻点最大跳变 87.00°（> 5.0°，回放会很猛）",
                                      "关节4 峰值需求 250 RPM 超过上限 200 RPM，该段会被削速（跟不上）"));

  // The step from 5 to 340 is large, so only the errors are looked at here, not the warnings.
  const Precheck clean = precheck(joint_rows(0, {0, 5, 340}), Rows(3, Row{}));
  EXPECT_THAT(clean.errors, IsEmpty());  // ends included
  // NaN compares false with everything, so a plain "below the limit" test would let it through. It
  // has to be counted as a violation, and is reported under the lower limit.
  const Precheck nan = precheck(joint_rows(1, {90, std::nan("")}), Rows{});
  EXPECT_THAT(nan.errors, ElementsAre("关节2 有 1 点低于下限 0°（最小 nan°，首个在第 1 点）"));
}

// --- validators -------------------------------------------------------------------

constexpr const char* GOOD_TEACH = R"({"name": "t1", "hz": 50.0, "speed": 1, "sync_real": false,
    "points": ["180.00,90.00,83.00,30.00,110.00,30.00", "181.00,90.00,83.00,30.00,110.00,30.00",
               "182.00,90.00,83.00,30.00,110.00,30.00"]})";

// One change to the good recording and the outcome it must have. A JSON merge patch takes null to
// mean removal, so a member that is present but null cannot be made this way; the next test sets
// those directly.
struct TeachCase {
  const char* name;
  const char* patch;  // merged into GOOD_TEACH; null members are removed
  const char* error;  // nullptr: valid
};

TEST(ValidateTeach, FirstErrorInTestOrder) {
  // Two cases carry two faults each, to pin which one is reported: name before hz, and speed
  // before sync_real. The limits message gives the joint's lowest and highest value over all
  // points, here -1 and 164.5. The good recording has three points, so an action may sit at 0 to
  // 2.
  const TeachCase cases[] = {
      {"good", "{}", nullptr},
      {"loop true", R"({"loop": true})", nullptr},
      {"hz ends", R"({"hz": 1, "speed": 0.1})", nullptr},
      {"name", R"({"name": ""})", "name must be a non-empty string"},
      {"name first", R"({"name": 5, "hz": 0})", "name must be a non-empty string"},
      {"hz", R"({"hz": 500.5})", "hz 500.5 out of range [1, 500]"},
      {"hz text", R"({"hz": "50"})", "hz 50 out of range [1, 500]"},
      {"hz boolean", R"({"hz": true})", "hz True out of range [1, 500]"},
      {"speed", R"({"speed": 0.09})", "speed 0.09 out of range [0.1, 1.0]"},
      {"speed before sync", R"({"speed": 2, "sync_real": 1})", "speed 2 out of range [0.1, 1.0]"},
      {"sync_real", R"({"sync_real": 1})", "sync_real must be a boolean"},
      {"points", R"({"points": ["180,90,83,30,110,30"]})", "points must be a list of at least 2 entries"},
      {"points text", R"({"points": "1,2"})", "points must be a list of at least 2 entries"},
      {"decode", R"({"points": ["180,90,83,30,110,30", "1,2,3"]})",
       "teach point must have 6 values: '1,2,3'"},
      {"limits", R"({"points": ["180,90,83,30,110,30", "180,90,164.5,30,110,30", "180,90,-1,30,110,30"]})",
       "joint 3 out of range [0, 163]: [-1.00, 164.50]"},
      {"actions", R"({"actions": {}})", "actions must be a list"},
      {"action at", R"({"actions": [{"at": 3, "type": "wait", "seconds": 1}]})",
       "action 1: at 3 out of range [0, 2]"},
  };
  for (const TeachCase& c : cases) {
    // Parsed anew for each case, so one patch cannot carry over into the next.
    Json rec = Json::parse(GOOD_TEACH);
    rec.merge_patch(Json::parse(c.patch));
    const Problem p = validate_teach(rec);
    if (c.error) {
      EXPECT_EQ(p.value_or("(valid)"), c.error) << c.name;
    } else {
      EXPECT_FALSE(p) << c.name << ": " << *p;
    }
  }
}

TEST(ValidateTeach, MissingMembersAndWrongKinds) {
  Json rec = Json::parse(GOOD_TEACH);
  // An absent loop is accepted, as in the good recording, but a null one is not.
  rec["loop"] = nullptr;  // present but null
  EXPECT_EQ(validate_teach(rec).value_or(""), "loop must be a boolean");
  rec.erase("loop");
  rec.erase("hz");
  // A missing number is reported as None and fails the range test; no default is filled in.
  EXPECT_EQ(validate_teach(rec).value_or(""), "hz None out of range [1, 500]");
  EXPECT_EQ(validate_teach(Json::array()).value_or(""), "not an object");
  rec = Json::parse(GOOD_TEACH);
  // Null actions mean that there are none, unlike a null loop, which is refused.
  rec["actions"] = nullptr;
  EXPECT_FALSE(validate_teach(rec));
}

TEST(ValidateActions, EveryRuleInOrder) {
  struct Case {
    const char* actions;
    const char* error;
  };
  // The path is taken to have ten points, so `at` may be 0 to 9. The long valid list shows that
  // actions need not be sorted, while 2.0 is refused although it is whole. 18446744073709551615 is
  // the largest unsigned 64-bit value; read as signed it would turn into -1 and the message would
  // name the wrong number.
  const Case cases[] = {
      {"null", nullptr},
      {"[]", nullptr},
      {R"([{"at": 0, "type": "wait", "seconds": 600}, {"at": 9, "type": "gripper", "angle_deg": 0},
          {"at": 4, "type": "vacuum", "state": "off"}, {"at": 2, "type": "gripper", "angle_deg": 110.0}])",
       nullptr},
      {R"("wait")", "actions must be a list"},
      {R"([{"at": 0, "type": "wait", "seconds": 1}, 5])", "action 2: not an object"},
      {R"([{"at": 2.0, "type": "wait", "seconds": 1}])", "action 1: at must be an integer"},
      {R"([{"at": true, "type": "wait", "seconds": 1}])", "action 1: at must be an integer"},
      {R"([{"type": "wait", "seconds": 1}])", "action 1: at must be an integer"},
      {R"([{"at": 10, "type": "wait", "seconds": 1}])", "action 1: at 10 out of range [0, 9]"},
      {R"([{"at": -1, "type": "wait", "seconds": 1}])", "action 1: at -1 out of range [0, 9]"},
      {R"([{"at": 18446744073709551615, "type": "wait"}])",
       "action 1: at 18446744073709551615 out of range [0, 9]"},
      {R"([{"at": 1, "type": "jump"}])", "action 1: invalid type 'jump'"},
      {R"([{"at": 1}])", "action 1: invalid type None"},
      {R"([{"at": 1, "type": 3}])", "action 1: invalid type 3"},
      {R"([{"at": 1, "type": "wait", "seconds": 600.5}])", "action 1: seconds 600.5 out of range [0, 600.0]"},
      {R"([{"at": 1, "type": "wait"}])", "action 1: seconds None out of range [0, 600.0]"},
      {R"([{"at": 1, "type": "wait", "seconds": false}])", "action 1: seconds False out of range [0, 600.0]"},
      {R"([{"at": 1, "type": "gripper", "angle_deg": -0.5}])",
       "action 1: angle_deg -0.5 out of range [0.0, 110.0]"},
      {R"([{"at": 1, "type": "gripper", "angle_deg": "90"}])",
       "action 1: angle_deg 90 out of range [0.0, 110.0]"},
      {R"([{"at": 1, "type": "vacuum", "state": "ON"}])", "action 1: state must be 'on' or 'off'"},
  };
  for (const Case& c : cases) {
    const Problem p = validate_actions(Json::parse(c.actions), 10);
    if (c.error) {
      EXPECT_EQ(p.value_or("(valid)"), c.error) << c.actions;
    } else {
      EXPECT_FALSE(p) << c.actions << ": " << *p;
    }
  }
  // Without points the upper end is -1, so even index 0 is refused.
  EXPECT_EQ(validate_actions(Json::parse(R"([{"at": 0, "type": "wait", "seconds": 1}])"), 0).value_or(""),
            "action 1: at 0 out of range [0, -1]");
}

TEST(Actions, SortedByAtKeepingTheOrderOfEqualOnes) {
  const Json actions = Json::parse(R"([
      {"at": 5, "id": "a"}, {"id": "b"}, {"at": 2, "id": "c"}, {"at": 0, "id": "d"},
      {"at": 2.7, "id": "e"}, {"at": 2, "id": "f"}])");
  std::vector<std::string> ids;
  for (const Json& a : sorted_actions(actions)) ids.push_back(a["id"]);
  // A missing `at` sorts as 0, which puts b before d in their original order. 2.7 counts as 2:
  // compared with its fraction, e would come after f instead of between c and f.
  EXPECT_THAT(ids, ElementsAre("b", "d", "c", "e", "f", "a"));
  // Null gives an empty list, so callers can loop over the result without a check of their own.
  EXPECT_EQ(sorted_actions(Json()), Json::array());
}

TEST(Actions, DwellSumsTheWaits) {
  const Json actions = Json::parse(R"([
      {"at": 0, "type": "wait", "seconds": 1.5}, {"at": 1, "type": "gripper", "angle_deg": 40},
      {"at": 2, "type": "wait"}, {"at": 3, "type": "wait", "seconds": 2}])");
  // 1.5 + 0 + 2: the wait without seconds adds nothing, and the gripper action is not counted.
  EXPECT_EQ(dwell_s(actions), 3.5);
  EXPECT_EQ(dwell_s(Json()), 0.0);
}

}  // namespace
}  // namespace quorvel::documents::teach_model
