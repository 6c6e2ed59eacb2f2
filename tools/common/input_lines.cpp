// common/input_lines.cpp -- the reader thread of standard input.
#include "common/input_lines.h"

#include <iostream>
#include <thread>

namespace qvtool {

namespace {

void read_lines(std::shared_ptr<InputLines> input) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> guard(input->lock);
        input->lines.push_back(line);
    }
    std::lock_guard<std::mutex> guard(input->lock);
    input->ended = true;
}

}  // namespace

std::shared_ptr<InputLines> read_input_lines() {
    auto input = std::make_shared<InputLines>();
    std::thread(read_lines, input).detach();
    return input;
}

bool take_input_line(InputLines& input, std::string& line) {
    std::lock_guard<std::mutex> guard(input.lock);
    if (input.lines.empty()) return false;
    line = std::move(input.lines.front());
    input.lines.pop_front();
    return true;
}

bool input_ended(InputLines& input) {
    std::lock_guard<std::mutex> guard(input.lock);
    return input.ended;
}

}  // namespace qvtool
