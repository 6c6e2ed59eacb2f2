// common/input_lines.h -- standard input read line by line on a thread of
// its own, so that a program's loop takes the lines without ever blocking.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace qvtool {

// Lines read so far, without their line ends (LF or CR LF).  Shared
// ownership: the reader may still sit in a blocking read when the program
// leaves its loop.
struct InputLines {
    std::mutex lock;
    std::deque<std::string> lines;
    bool ended = false;  // set after the last line went in
};

// Starts the reader thread (detached: the process exit ends it).
std::shared_ptr<InputLines> read_input_lines();

// The oldest line not taken yet; false when none is waiting.
bool take_input_line(InputLines& input, std::string& line);

// Whether input has ended.  Asked before the lines are taken, a true answer
// means every line is already in the queue.
bool input_ended(InputLines& input);

}  // namespace qvtool
