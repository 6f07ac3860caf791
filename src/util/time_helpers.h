// Timestamps, date-time texts and waits.
//
// A date-time is a point of real time (system_clock); timestamps count real
// Unix seconds (on a UTC+8 host this equals the local clock read as UTC+8).
// Date-time texts are made in the process's local time zone (TZ) unless the
// function says UTC. The current time comes from current_clock().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

using DateTime = std::chrono::system_clock::time_point;

// Seconds timestamp of `t` (or of now), optionally left-padded with zeros to
// 10 digits; with `seconds_only` the first 10 characters of it, otherwise
// followed by the three millisecond digits of the same date-time.
std::string datetime_to_ms_timestamp(std::optional<DateTime> t = std::nullopt, bool seconds_only = false,
                                     bool pad_to_10 = false);
// "0" put in front until the text is `width` characters long.
std::string pad_with_zeros(std::string_view text, int width);
// 13-digit millisecond timestamp of now, or its 10-digit seconds form.
std::string get_current_timestamp_ms(bool seconds_only = false);
// The date-time of a seconds timestamp; a longer (millisecond) timestamp
// counts by its first 10 digits.
DateTime unix_seconds_to_datetime(int64_t timestamp);

// Date part made with the date picture, directly followed by the time part
// made with the time picture (the pictures of the Windows date and time
// formats: d dd ddd dddd M MM MMM MMMM y yy yyyy, h hh H HH m mm s ss t tt,
// 'quoted' text; any other character is copied). A picture not given makes
// an empty part. `force_24_hour` makes h and hh count 0 to 23. `locale` is
// kept for callers; names of days and months are English.
std::string format_datetime(DateTime t, std::optional<std::string_view> date_picture,
                            std::optional<std::string_view> time_picture = std::nullopt, bool force_24_hour = false,
                            int locale = 0);

// Calendar fields of a date-time in local time, and back (out-of-range
// fields are carried over, so day - 7 or hour 24 are fine).
struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalDateTime to_local_datetime(DateTime t);
DateTime from_local_datetime(const LocalDateTime& local);

// Waits `amount` of `unit` (0 ms, 1 s, 2 min, 3 h; another unit counts as
// ms) and returns true. On the GUI thread, once the GUI has installed its
// hook, the window stays responsive (a local event loop); elsewhere, and
// whenever a test sleeper is installed, it is an interruptible wait through
// current_sleeper(). After the exit routine has interrupted the sleeps it
// returns at once: loops that wait must also look at sleeps_interrupted().
bool delay_with_message_pump(int64_t amount, int unit = 0);

// Waits `ms` milliseconds as delay_with_message_pump does; false when the
// program is exiting (the sleeps were interrupted), so a waiting loop ends.
bool pause_ms(int64_t ms);

// Installed by the GUI at start-up from its own thread: that thread's waits
// go through `hook`. A null hook removes it.
using DelayHook = void (*)(std::chrono::milliseconds);
void set_gui_delay_hook(DelayHook hook);

}  // namespace korvex
