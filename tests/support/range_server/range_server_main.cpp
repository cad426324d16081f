// calvadi-range-server: the model-hub stand-in as a program, for tests that drive the real
// application from outside (the browser tests). Listens on 127.0.0.1, prints the file's URL on
// one line, and serves until it is interrupted or terminated.
//
//   calvadi-range-server --size 3000000 --throttle 500000 --digest wrong
//   http://127.0.0.1:40123/model.gguf
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "support/range_server/range_server.h"

namespace {

using calvadi::testing::DigestMode;
using calvadi::testing::RangeServerOptions;

constexpr const char* USAGE =
    "usage: calvadi-range-server (--file PATH | --size BYTES) [--path /NAME.gguf] [--port N]\n"
    "       [--ignore-range] [--cut-after BYTES [--cut-responses N]] [--throttle BYTES_PER_S]\n"
    "       [--digest right|wrong|none] [--digest-header X-Linked-Etag|ETag]\n"
    "       [--digest-on-redirect-only]\n";

// Rejects negative numbers, so a value like "-5" makes the flag unusable.
std::optional<std::uint64_t> count_of(const char* text) {
    const auto number = calvadi::parse_whole_number(text);
    if (!number || *number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*number);
}

std::optional<DigestMode> digest_of(const std::string& text) {
    if (text == "right") return DigestMode::right;
    if (text == "wrong") return DigestMode::wrong;
    if (text == "none") return DigestMode::none;
    return std::nullopt;
}

// A port of 0 is passed on to RangeServer unchanged.
struct Arguments {
    RangeServerOptions options;
    std::uint16_t port = 0;
};

// Reads the command line; std::nullopt (after a message) when it is not usable.
std::optional<Arguments> parse(int argc, char** argv) {
    // Each flag is matched with its value check in one condition. A flag whose value fails its
    // check falls through to the final else, so the whole command line is refused.
    Arguments args;
    bool have_content = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // value may point at the next flag. It is only consumed for flags that take a value, so
        // the two bare flags leave it to be read on the next pass.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        const bool takes_value = flag != "--ignore-range" && flag != "--digest-on-redirect-only";
        // A value-taking flag that ends the command line makes the whole line unusable.
        if (takes_value && value == nullptr) return std::nullopt;
        if (takes_value) ++i;
        std::optional<std::uint64_t> number;
        if (flag == "--file") {
            auto content = calvadi::read_file(value);
            if (!content) return std::nullopt;
            args.options.content = std::move(*content);
            have_content = true;
        } else if (flag == "--size" && (number = count_of(value))) {
            args.options.content = calvadi::testing::patterned_bytes(*number);
            have_content = true;
        } else if (flag == "--path" && value[0] == '/') {
            args.options.path = value;
        } else if (flag == "--port" && (number = count_of(value)) && *number < 65536) {
            args.port = static_cast<std::uint16_t>(*number);
        } else if (flag == "--ignore-range") {
            args.options.honour_range = false;
        } else if (flag == "--cut-after" && (number = count_of(value))) {
            args.options.cut_after = *number;
            // Cutting alone applies to the first GET. A later --cut-responses overrides this, but
            // an earlier "--cut-responses 0" is raised to 1 here.
            if (args.options.cut_responses == 0) args.options.cut_responses = 1;
        } else if (flag == "--cut-responses" && (number = count_of(value))) {
            // Only the last of several --cut-responses flags counts.
            args.options.cut_responses = static_cast<int>(*number);
        } else if (flag == "--throttle" && (number = count_of(value))) {
            args.options.bytes_per_second = *number;
        } else if (flag == "--digest" && digest_of(value)) {
            args.options.digest = *digest_of(value);
        } else if (flag == "--digest-header") {
            args.options.digest_header = value;
        } else if (flag == "--digest-on-redirect-only") {
            args.options.digest_on_redirect_only = true;
        } else {
            return std::nullopt;
        }
    }
    // One of --file or --size is required; if both are given, the later one sets the content.
    if (!have_content) return std::nullopt;
    return args;
}

}  // namespace

// Exits with 2 on a usage error, 1 when the server cannot be built, and 0 after SIGINT or SIGTERM.
int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Blocked before the server's threads start, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads created later inherit this mask, so neither signal kills the process through its
    // default action; both wait as pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        calvadi::testing::RangeServer server(args->options, args->port);
        // std::endl flushes, so a parent that reads the output through a pipe sees the URL at
        // once.
        std::cout << server.file_url() << std::endl;
        int received = 0;
        // When this returns, leaving the try block destroys the server before main returns 0.
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "calvadi-range-server: %s\n", error.what());
        return 1;
    }
    return 0;
}
