#pragma once
// Child processes: a program started by name with an argument list (found on PATH when the name
// has no "/"; never through a shell), with our environment and working folder. A child we await
// has its output collected and dies with us; a detached one lives on by itself.

#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace korvex {

struct ChildOutput {
    std::string stdout_bytes; // everything the child wrote to its standard output
    bool success = false; // exited normally with status 0 (a signal gives false)
};

// Starts the program, standard input inherited, standard output and error on pipes, and completes
// once it has exited and both pipes have reached their end (read together, so a child filling
// either is never stuck); standard error is read and thrown away. A non-zero exit is no failure.
// No time-out of its own. Cancelling the awaiting coroutine, or destroying its frame, kills the
// child with SIGKILL, and it is still reaped. When this process ends, however it ends (a crash or
// SIGTERM's default action included), the parent-death signal kills the child too.
// Fails with the context "launch {program}", also for an argument holding a NUL byte: such an
// argument would reach the child cut short, so nothing starts.
boost::asio::awaitable<Result<ChildOutput>> run_child(std::string program, std::vector<std::string> args);

// Starts the program with all three standard streams inherited, in a session of its own (so that
// signals to our process group and the hang-up of our terminal never reach it), and returns at
// once. It is never waited for nor killed, and is reaped in the background so that it leaves no
// zombie. Fails like run_child.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

} // namespace korvex
