/*
 * Pins down the wording of download figures and the exact control sequences a progress line writes
 * to a terminal. The figures are tested as plain functions of bytes, total and elapsed time. The
 * line is tested through its hook, with a clock that moves only when the test moves it, so that
 * redraw limits and rates come out the same on each run.
 */
#include "main/progress_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "main/download_figures.hpp"

namespace orvex::cli {
namespace {

using namespace std::chrono_literals;

TEST(DownloadFigures, ByteSizes) {
  // The unit changes at 1024 and one decimal is kept: 1536 / 1024 is 1.5 KiB, and 1.25 GiB prints
  // as 1.2. TiB is the last unit, so 2^64 / 2^40 shows as 16777216.0 TiB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1.0 MiB"},  // not "1024.0 KiB"
      {64ULL * 1024 * 1024, "64.0 MiB"},
      {5ULL * 1024 * 1024 * 1024 / 4, "1.2 GiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

TEST(DownloadFigures, Lines) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::chrono::duration<double> elapsed;
    std::string text;
  };
  // 16 MiB in 2 s is 8 MiB/s, so the other 48 MiB need 6 s. Without a total there is no percentage
  // or time left, at zero elapsed time no rate, and at a zero rate no time left. In the 3601 MiB +
  // 1 case, 3600 MiB and one byte remain at 1 MiB/s, which rounds up to 3601 s, or 1:00:01. The
  // time left stops at 99:59:59.
  const std::vector<Case> cases{
      {0, 64 * MiB, 0s, "0 B / 64.0 MiB  0%"},
      {16 * MiB, 64 * MiB, 2s, "16.0 MiB / 64.0 MiB  25%  8.0 MiB/s  0:06 left"},
      {64 * MiB, 64 * MiB, 8s, "64.0 MiB / 64.0 MiB  100%  8.0 MiB/s  0:00 left"},
      // The percentage is rounded down, the time left up.
      {MiB - 1, MiB, 1s, "1.0 MiB / 1.0 MiB  99%  1.0 MiB/s  0:01 left"},
      {10 * MiB, std::nullopt, 4s, "10.0 MiB  2.5 MiB/s"},
      {0, std::nullopt, 0s, "0 B"},
      {0, 100, 5s, "0 B / 100 B  0%  0 B/s"},
      // More than announced: no percentage above 100, no negative time.
      {200, 100, 1s, "200 B / 100 B  100%  200 B/s  0:00 left"},
      {MiB, 3600 * MiB, 1s, "1.0 MiB / 3.5 GiB  0%  1.0 MiB/s  59:59 left"},
      {MiB, 3601 * MiB + 1, 1s, "1.0 MiB / 3.5 GiB  0%  1.0 MiB/s  1:00:01 left"},
      {1, UINT64_MAX, 1s, "1 B / 16777216.0 TiB  0%  1 B/s  99:59:59 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_figures(c.received, c.total, c.elapsed), c.text)
        << c.received << " of " << c.total.value_or(0) << " in " << c.elapsed.count() << " s";
  }
}

TEST(ProgressLine, WantedOnlyForTextProgressOnACapableTerminal) {
  struct Case {
    bool terminal;
    bool json_lines;
    std::optional<std::string> term;
    bool wanted;
  };
  // An unset or empty terminal type still gets the line, while "dumb", JSON lines or output that
  // is not a terminal each rule it out.
  const std::vector<Case> cases{
      {true, false, "xterm-256color", true},
      {true, false, std::nullopt, true},
      {true, false, "", true},
      {true, false, "dumb", false},
      {true, true, "xterm", false},
      {false, false, "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_line_wanted(c.terminal, c.json_lines, c.term), c.wanted)
        << c.terminal << c.json_lines << c.term.value_or("<unset>");
  }
}

// A line on a string stream with a clock the test moves by hand.
struct Fixture {
  std::ostringstream terminal;
  ProgressLine::Clock::time_point now{};
  // Declared last because it uses the two members above. The clock lambda captures this, so a
  // Fixture has to stay where it was built.
  ProgressLine line{terminal, 80, [this] { return now; }};

  // Empties the stream as it reads, so each expectation sees only what was written since the
  // previous call.
  std::string drawn() {
    std::string text = terminal.str();
    terminal.str("");
    return text;
  }
};

TEST(ProgressLine, RedrawsAtMostTenTimesASecondAndErasesAtTheEnd) {
  Fixture f;
  const auto hook = f.line.hook();
  hook.on_bytes(0, 1000);
  EXPECT_EQ(f.drawn(), "\r0 B / 1000 B  0%\033[K");
  f.now += 60ms;
  hook.on_bytes(100, 1000);
  EXPECT_EQ(f.drawn(), "");  // too soon
  f.now += 40ms;
  // 100 ms after the last drawing; the skipped call at 60 ms did not restart the wait. 200 bytes
  // in 0.1 s is 2000 B/s, shown as 2.0 KiB/s, and the other 800 bytes need 0.4 s, rounded up to
  // 0:01.
  hook.on_bytes(200, 1000);
  EXPECT_EQ(f.drawn(), "\r200 B / 1000 B  20%  2.0 KiB/s  0:01 left\033[K");
  f.now += 99ms;
  hook.on_bytes(300, 1000);
  EXPECT_EQ(f.drawn(), "");
  hook.on_end();
  EXPECT_EQ(f.drawn(), "\r\033[K");

  // A second download starts its own clock, and a quick one that never got
  // drawn leaves nothing to erase.
  f.now += 10s;
  // Had the old clock run on, a rate of 0 B/s would follow the size.
  hook.on_bytes(0, std::nullopt);
  EXPECT_EQ(f.drawn(), "\r0 B\033[K");
  hook.on_end();
  EXPECT_EQ(f.drawn(), "\r\033[K");
  hook.on_end();
  EXPECT_EQ(f.drawn(), "");
}

TEST(ProgressLine, IsCutToLeaveTheLastColumnFree) {
  // One column fewer than the width is used: 12 columns show the 11 characters "1.5 KiB / 1", and
  // a single column leaves no room, so nothing is written.
  for (const std::size_t columns : {std::size_t{80}, std::size_t{12}, std::size_t{2}, std::size_t{1}}) {
    std::ostringstream terminal;
    ProgressLine line(terminal, columns, [] { return ProgressLine::Clock::time_point{}; });
    line.update(1536, 1024 * 1024);
    const std::string full = "1.5 KiB / 1.0 MiB  0%";
    const std::string shown = columns < 2 ? "" : "\r" + full.substr(0, columns - 1) + "\033[K";
    EXPECT_EQ(terminal.str(), shown) << columns;
  }
}

// A retry shows at once, stays on the line until the download ends, and a
// line printed meanwhile gets a clean terminal line first.
TEST(ProgressLine, ShowsRetriesUntilTheDownloadEnds) {
  Fixture f;
  const auto hook = f.line.hook();
  hook.on_bytes(0, 4096);
  EXPECT_EQ(f.drawn(), "\r0 B / 4.0 KiB  0%\033[K");
  f.now += 1s;
  hook.on_bytes(1024, 4096);
  EXPECT_EQ(f.drawn(), "\r1.0 KiB / 4.0 KiB  25%  1.0 KiB/s  0:03 left\033[K");
  f.line.clear();
  EXPECT_EQ(f.drawn(), "\r\033[K");
  f.line.clear();
  EXPECT_EQ(f.drawn(), "");  // nothing drawn, nothing to erase
  // Drawn although the clock has not moved since the last drawing. The byte counts come from the
  // last on_bytes call, and the wait replaces the rate and time left.
  hook.on_retry(1, 3, 2s);
  EXPECT_EQ(f.drawn(), "\r1.0 KiB / 4.0 KiB  cut off; retry 1/3 in 2 s\033[K");
  f.now += 3s;
  // The wait counts as elapsed time: 2048 bytes in 4 s is 512 B/s, and the remaining 2048 bytes
  // take another 4 s.
  hook.on_bytes(2048, 4096);
  EXPECT_EQ(f.drawn(), "\r2.0 KiB / 4.0 KiB  50%  512 B/s  0:04 left  retry 1/3\033[K");
  hook.on_end();
  EXPECT_EQ(f.drawn(), "\r\033[K");
  // The next download starts without the note.
  f.now += 1s;
  hook.on_bytes(0, 4096);
  EXPECT_EQ(f.drawn(), "\r0 B / 4.0 KiB  0%\033[K");
}

}  // namespace
}  // namespace orvex::cli
