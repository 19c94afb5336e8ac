// control.h - fvscriptserver's control mode (control.cpp): scripted servers
// made on request over a loopback control line.
#ifndef FVSCRIPTSERVER_CONTROL_H
#define FVSCRIPTSERVER_CONTROL_H

#include <atomic>
#include <chrono>

// Listens on 127.0.0.1 (the port is the first line on standard output) and
// serves control lines until `idle` passes without one or `interrupted` is
// set; 0, or 1 when the listener could not be made.
int RunControlServer(std::chrono::seconds idle, const std::atomic<bool> &interrupted);

#endif
