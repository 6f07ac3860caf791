/*
 * Converts between system-clock time points, Unix-second timestamp texts and local calendar
 * fields, formats date-times with Windows-style pictures, and performs waits. split is the shared
 * step that turns a time point into whole seconds and a millisecond remainder. apply_picture
 * interprets one picture against a std::tm filled by localtime_r. Waits go either through a hook
 * the GUI installs for its own thread or through current_sleeper(), and pause_ms reports whether
 * the exit routine has interrupted sleeping.
 */
#include "util/time_helpers.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "util/clock.h"

namespace korvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Split {
  int64_t secs;
  int ms;
};

// Flooring keeps the millisecond part in 0..999 before 1970 too: half a second before the epoch
// splits into -1 s and 500 ms.
Split split(DateTime t) {
  const auto whole = std::chrono::floor<seconds>(t);
  return {whole.time_since_epoch().count(),
          static_cast<int>(std::chrono::duration_cast<milliseconds>(t - whole).count())};
}

const char* const kDayAbbrev[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayName[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthAbbrev[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthName[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// One picture; `time` selects which letters are fields.
std::string apply_picture(const std::tm& tm, std::string_view pic, bool time, bool force_24_hour) {
  std::string out;
  size_t i = 0;
  while (i < pic.size()) {
    const char c = pic[i];
    if (c == '\'') {
      // Quoted text; '' inside stands for one quote.
      ++i;
      while (i < pic.size()) {
        if (pic[i] == '\'') {
          if (i + 1 < pic.size() && pic[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += pic[i++];
      }
      continue;
    }
    // n counts the run of the same letter, so "MMM" is one field with n 3 and selects the month
    // abbreviation.
    size_t n = 1;
    while (i + n < pic.size() && pic[i + n] == c) ++n;
    bool field = true;
    if (!time) {
      switch (c) {
        case 'd':
          out += n == 1 ? std::to_string(tm.tm_mday)
                 : n == 2 ? two(tm.tm_mday)
                 : n == 3 ? kDayAbbrev[tm.tm_wday]
                          : kDayName[tm.tm_wday];
          break;
        case 'M':
          out += n == 1 ? std::to_string(tm.tm_mon + 1)
                 : n == 2 ? two(tm.tm_mon + 1)
                 : n == 3 ? kMonthAbbrev[tm.tm_mon]
                          : kMonthName[tm.tm_mon];
          break;
        case 'y': {
          const int year = tm.tm_year + 1900;
          // A year ending in 05 prints 5 for y and 05 for yy; three or more y letters print the
          // full year.
          out += n == 1 ? std::to_string(year % 100) : n == 2 ? two(year % 100) : std::to_string(year);
          break;
        }
        case 'g':
          out += "A.D.";
          break;
        default:
          field = false;
      }
    } else {
      // Hour 0 shows as 12 and hour 13 as 1.
      const int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
      switch (c) {
        case 'h': {
          const int h = force_24_hour ? tm.tm_hour : h12;
          out += n == 1 ? std::to_string(h) : two(h);
          break;
        }
        case 'H':
          out += n == 1 ? std::to_string(tm.tm_hour) : two(tm.tm_hour);
          break;
        case 'm':
          out += n == 1 ? std::to_string(tm.tm_min) : two(tm.tm_min);
          break;
        case 's':
          out += n == 1 ? std::to_string(tm.tm_sec) : two(tm.tm_sec);
          break;
        case 't':
          out += tm.tm_hour < 12 ? (n == 1 ? "A" : "AM") : (n == 1 ? "P" : "PM");
          break;
        default:
          field = false;
      }
    }
    if (field) {
      i += n;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string format_tm(const std::tm& tm, std::optional<std::string_view> date_picture,
                      std::optional<std::string_view> time_picture, bool force_24_hour) {
  std::string out;
  if (date_picture) out += apply_picture(tm, *date_picture, false, force_24_hour);
  if (time_picture) out += apply_picture(tm, *time_picture, true, force_24_hour);
  return out;
}

std::atomic<DelayHook> g_gui_hook{nullptr};
std::atomic<std::thread::id> g_gui_thread{};

}  // namespace

std::string pad_with_zeros(std::string_view text, int width) {
  std::string out(text);
  // "42" with width 5 becomes "00042"; a zero or negative width, or a text already that long, is
  // returned as is.
  if (width > 0 && out.size() < static_cast<size_t>(width)) out.insert(0, static_cast<size_t>(width) - out.size(), '0');
  return out;
}

std::string datetime_to_ms_timestamp(std::optional<DateTime> t, bool seconds_only, bool pad_to_10) {
  const Split s = split(t ? *t : current_clock().now());
  std::string text = std::to_string(s.secs);
  if (pad_to_10) text = pad_with_zeros(text, 10);
  // Seconds-only returns the first ten characters, so no millisecond digits appear.
  if (seconds_only) return text.substr(0, 10);
  // The milliseconds are padded to three digits: 7 ms appends "007".
  return text + pad_with_zeros(std::to_string(s.ms), 3);
}

std::string get_current_timestamp_ms(bool seconds_only) {
  const Split s = split(current_clock().now());
  std::string text = std::to_string(s.secs) + pad_with_zeros(std::to_string(s.ms), 3);
  // The result is right-padded with '0' to 10 or 13 characters.
  if (seconds_only) {
    text = text.substr(0, 10);
    if (text.size() < 10) text.append(10 - text.size(), '0');
  } else if (text.size() < 13) {
    text.append(13 - text.size(), '0');
  }
  return text;
}

DateTime unix_seconds_to_datetime(int64_t timestamp) {
  const std::string text = std::to_string(timestamp);
  // A 13-digit millisecond value such as 1234567890123 is read as its first ten digits,
  // 1234567890.
  int64_t secs = text.size() > 10 ? std::stoll(text.substr(0, 10)) : timestamp;
  // A time point counts nanoseconds: beyond about 292 years from 1970 it
  // would overflow, so a wild value (a garbled reply) is clamped.
  constexpr int64_t kLimit = 9'000'000'000;
  secs = std::clamp(secs, -kLimit, kLimit);
  return DateTime(seconds(secs));
}

std::string format_datetime(DateTime t, std::optional<std::string_view> date_picture,
                            std::optional<std::string_view> time_picture, bool force_24_hour, int /*locale*/) {
  const std::time_t secs = static_cast<std::time_t>(split(t).secs);
  std::tm tm{};
  // localtime_r fails for times it cannot represent; the result is then an empty string.
  if (!localtime_r(&secs, &tm)) return {};
  return format_tm(tm, date_picture, time_picture, force_24_hour);
}

LocalDateTime to_local_datetime(DateTime t) {
  const Split s = split(t);
  const std::time_t secs = static_cast<std::time_t>(s.secs);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.ms};
}

DateTime from_local_datetime(const LocalDateTime& local) {
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;
  // tm_isdst -1 lets mktime decide daylight saving. mktime carries out-of-range fields over, so
  // day 0 becomes the last day of the previous month.
  const std::time_t secs = std::mktime(&tm);
  return DateTime(seconds(secs)) + milliseconds(local.millisecond);
}

bool delay_with_message_pump(int64_t amount, int unit) {
  // Unit 0 and any unknown unit keep a factor of 1, counting milliseconds.
  int64_t per_unit = 1;
  switch (unit) {
    case 1: per_unit = 1000; break;
    case 2: per_unit = 60000; break;
    case 3: per_unit = 3600000; break;
    default: break;
  }
  if (amount <= 0) return true;
  // Bounded to a century so that no deadline computation overflows.
  constexpr int64_t kMaxMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  // Comparing against kMaxMs / per_unit before multiplying keeps amount * per_unit from
  // overflowing; a huge hour count waits the century bound instead.
  const milliseconds wait(amount > kMaxMs / per_unit ? kMaxMs : amount * per_unit);
  const DelayHook hook = g_gui_hook.load();
  // The hook runs only on the thread that installed it, and not while a test sleeper is installed.
  if (hook && std::this_thread::get_id() == g_gui_thread.load() && !sleeper_overridden()) {
    hook(wait);
  } else {
    current_sleeper().sleep_for(wait);
  }
  return true;
}

bool pause_ms(int64_t ms) {
  delay_with_message_pump(ms);
  // The result reflects the interruption flag after the wait, so a wait cut short by the exit
  // routine returns false.
  return !sleeps_interrupted();
}

void set_gui_delay_hook(DelayHook hook) {
  // The thread id is stored before the hook. With these sequentially consistent atomics, a wait
  // that loads the new hook also loads this thread's id.
  g_gui_thread.store(std::this_thread::get_id());
  g_gui_hook.store(hook);
}

}  // namespace korvex
