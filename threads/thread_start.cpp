// thread_start.cpp - how every pool starts a thread.
#include <functional>
#include <thread>

#include "thread_group.h"

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }
