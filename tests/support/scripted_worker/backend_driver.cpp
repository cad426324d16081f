// calvadi-backend-driver: a stand-in for the server process that owns a model worker, so a test
// can end it abruptly and check that the worker goes with it.
//
//   calvadi-backend-driver SCRIPT LOG kill|exit
//
// Prints its own pid and the first reply (the script answers with the worker's pid), then starts
// a generation that never finishes and waits until the worker's log shows it arrived. "kill":
// then waits to be killed. "exit": then calls std::exit while that generation is in flight.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/llama_cpp_backend.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The log holds one "start" per request the worker began.
bool wait_for_requests(const std::string& log, int requests) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        if (count_of(text.str(), "\"start\"") >= requests) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SCRIPT LOG kill|exit\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[3];
    calvadi::agent::LlamaCppBackend backend{std::filesystem::path(argv[1])};
    try {
        const std::string reply = backend.generate("who", {});
        std::printf("driver=%d %s\n", static_cast<int>(::getpid()), reply.c_str());
        std::fflush(stdout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "driver: %s\n", error.what());
        return 1;
    }
    std::thread stuck([&backend] {
        try {
            backend.generate("hang", {});
        } catch (const std::exception&) {
        }
    });
    stuck.detach();
    if (!wait_for_requests(argv[2], 2)) return 1;
    std::printf("in flight\n");
    std::fflush(stdout);
    if (mode == "exit") std::exit(0);
    while (true) ::pause();
}
