/*
 * Tests Tracer, which appends JSON records, one per line, to a file. An off tracer creates and
 * changes nothing. Turning on, at creation or through switch_on, makes parent folders, empties a
 * file larger than TRACE_MAX_BYTES, and creates a file only its owner can read or write. Each
 * record starts with t, seq and kind, followed by the caller's fields, and only a field named text
 * is shortened. Concurrent emits give whole lines in seq order, and write failures stay silent.
 * tracer_from_settings reads the switch and path from settings.
 */
#include "agent/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using json::Json;
using testing::TempDir;
namespace fs = std::filesystem;

std::vector<Json> read_records(const fs::path& path) {
    std::vector<Json> records;
    // A missing file reads as empty. Empty pieces are skipped, including the one after the final
    // newline, and every other line must parse as JSON.
    const std::string text = read_file(path).value_or("");
    for (std::string_view line : split(text, "\n")) {
        if (line.empty()) continue;
        records.push_back(Json::parse(line));
    }
    // Each record, including the last, must end with a newline.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line not ended";
    return records;
}

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Tracer, OffWritesNothingAndTouchesNothing) {
    TempDir dir;
    const fs::path missing = dir.path() / "sub" / "trace.jsonl";
    // The path sits under a folder that does not exist; an off tracer must not create it.
    Tracer off(missing, false);
    off.emit("turn", {{"agent", "offline"}, {"text", "hello"}});
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(fs::exists(dir.path() / "sub"));

    // An oversized file from an earlier run stays as it is while tracing is off.
    const fs::path existing = dir.write("old.jsonl", std::string(TRACE_MAX_BYTES + 10, 'x'));
    // An off tracer leaves even an oversized file untouched; emptying happens only when tracing
    // comes on.
    Tracer(existing, false).emit("turn", {{"text", "hello"}});
    EXPECT_EQ(fs::file_size(existing), TRACE_MAX_BYTES + 10);

    // An empty path keeps the tracer disabled even when asked for tracing, and emit still returns
    // quietly.
    Tracer no_path({}, true);
    EXPECT_FALSE(no_path.enabled());
    no_path.emit("turn", {{"text", "hello"}});
}

TEST(Tracer, OversizedFileIsEmptiedAtCreationOnly) {
    // Only a file strictly over the limit is emptied: limit plus one drops to 0, while exactly the
    // limit and 10 bytes stay. The emit afterwards grows the file, so records are appended.
    const std::pair<std::uintmax_t, std::uintmax_t> cases[] = {
        {TRACE_MAX_BYTES + 1, 0},
        {TRACE_MAX_BYTES, TRACE_MAX_BYTES},
        {10, 10},
    };
    for (const auto& [before, after_creation] : cases) {
        TempDir dir;
        const fs::path path = dir.write("trace.jsonl", std::string(before, '\n'));
        Tracer tracer(path, true);
        ASSERT_TRUE(tracer.enabled()) << before;
        EXPECT_EQ(fs::file_size(path), after_creation) << before;
        tracer.emit("gap", {{"intent", "treatment"}, {"fixed", true}});
        EXPECT_GT(fs::file_size(path), after_creation) << before;
    }
}

TEST(Tracer, RecordStartsWithTimeSequenceAndKind) {
    TempDir dir;
    // Two folder levels are missing, so enabled creation has to make the whole parent chain.
    const fs::path path = dir.path() / "new" / "folder" / "trace.jsonl";
    Tracer tracer(path, true);
    ASSERT_TRUE(tracer.enabled());

    // t is seconds since the epoch as a floating value, so each record's t must fall between these
    // two readings, give or take 1 ms.
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tracer.emit("turn", {{"agent", "offline"}, {"text", "br\xc3\xbblure \xe2\x80\x94 main"}});
    // A null value and an empty array are still written as keys.
    tracer.emit("answer", {{"text", "ok"}, {"tools", Json::array()}, {"parts", nullptr}});
    tracer.emit("plan");
    // The caller's seq and kind are dropped: the record's keys are t, seq, kind and name, with
    // kind "reuse" and seq 4.
    tracer.emit("reuse", {{"seq", 99}, {"kind", "forged"}, {"name", "treatment_lookup"}});
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    const std::vector<Json> records = read_records(path);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(keys(records[0]), (std::vector<std::string>{"t", "seq", "kind", "agent", "text"}));
    EXPECT_EQ(keys(records[1]),
              (std::vector<std::string>{"t", "seq", "kind", "text", "tools", "parts"}));
    EXPECT_EQ(keys(records[2]), (std::vector<std::string>{"t", "seq", "kind"}));
    EXPECT_EQ(keys(records[3]), (std::vector<std::string>{"t", "seq", "kind", "name"}));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["seq"], i + 1);
        EXPECT_TRUE(records[i]["t"].is_number_float());
        EXPECT_GE(records[i]["t"].get<double>(), before - 0.001);
        EXPECT_LE(records[i]["t"].get<double>(), after + 0.001);
    }
    EXPECT_EQ(records[0]["kind"], "turn");
    EXPECT_EQ(records[3]["kind"], "reuse");

    // Non-ASCII text is written as itself, not escaped.
    const std::string text = read_file(path).value_or("");
    // The expected text also fixes the format as a colon followed by one space.
    EXPECT_NE(text.find("\"text\": \"br\xc3\xbblure \xe2\x80\x94 main\""), std::string::npos);
}

// Each repeated unit is two bytes, and the test expects the cut to count characters, not bytes.
// The 5000-unit text becomes the first TRACE_TEXT_MAX_CHARS units plus the ellipsis, text of
// exactly the limit stays whole, and long values under name or nested under args are never cut.
TEST(Tracer, OnlyTheTextFieldIsCutAtFourThousandCharacters) {
    TempDir dir;
    const fs::path path = dir.path() / "trace.jsonl";
    Tracer tracer(path, true);
    const std::string e_acute = "\xc3\xa9";
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string long_text = repeat(e_acute, 5000);
    const std::string exact_text = repeat(e_acute, TRACE_TEXT_MAX_CHARS);

    tracer.emit("model", {{"part", 0}, {"phase", "gather"}, {"text", long_text}});
    tracer.emit("model", {{"part", 0}, {"phase", "answer"}, {"text", exact_text}});
    tracer.emit("recover", {{"part", 1}, {"name", long_text}, {"args", {{"text", long_text}}}});

    const std::vector<Json> records = read_records(path);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["text"], repeat(e_acute, TRACE_TEXT_MAX_CHARS) + ellipsis);
    EXPECT_EQ(records[1]["text"], exact_text);
    EXPECT_EQ(records[2]["name"], long_text);
    EXPECT_EQ(records[2]["args"]["text"], long_text);
}

TEST(Tracer, FileIsCreatedReadableByItsOwnerOnly) {
    TempDir dir;
    const fs::path path = dir.path() / "trace.jsonl";
    Tracer tracer(path, true);
    tracer.emit("turn", {{"text", "chest pain"}});
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits, which must be read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Tracer, TwoThreadsWriteWholeLinesInSequenceOrder) {
    TempDir dir;
    const fs::path path = dir.path() / "trace.jsonl";
    Tracer tracer(path, true);
    constexpr int PER_THREAD = 300;
    // Long lines make a torn or interleaved write visible as a line that does not parse.
    const std::string text = repeat("x", 3000);
    auto writer = [&](const char* agent) {
        for (int i = 0; i < PER_THREAD; ++i)
            tracer.emit("turn", {{"agent", agent}, {"text", text}});
    };
    std::thread first(writer, "offline");
    std::thread second(writer, "research");
    first.join();
    second.join();

    const std::vector<Json> records = read_records(path);
    ASSERT_EQ(records.size(), 2u * PER_THREAD);
    std::map<std::string, int> per_agent;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // seq matches line position across both threads, so numbering and writing happen in the
        // same order and no line is split.
        EXPECT_EQ(records[i]["seq"], i + 1);
        EXPECT_EQ(records[i]["text"], text);
        ++per_agent[records[i]["agent"].get<std::string>()];
    }
    EXPECT_EQ(per_agent["offline"], PER_THREAD);
    EXPECT_EQ(per_agent["research"], PER_THREAD);
}

TEST(Tracer, UnwritablePathLeavesTheCallerWorkingAndTheTraceSilent) {
    TempDir dir;
    const fs::path blocker = dir.write("not_a_folder", "x");
    const fs::path folder_as_file = dir.path() / "is_a_folder";
    fs::create_directories(folder_as_file);
    // One path lies under a regular file and the other is itself a folder. Neither can be opened,
    // so the tracer stays disabled, emit does not throw, and neither location is changed.
    for (const fs::path& path : {blocker / "trace.jsonl", folder_as_file}) {
        Tracer tracer(path, true);
        EXPECT_FALSE(tracer.enabled()) << path;
        EXPECT_NO_THROW(tracer.emit("turn", {{"text", "hello"}})) << path;
    }
    EXPECT_EQ(read_file(blocker), "x");
    EXPECT_TRUE(fs::is_empty(folder_as_file));

    // The folder vanishes after start-up: emitting fails quietly, and works again once it is back.
    const fs::path later = dir.path() / "later" / "trace.jsonl";
    // The tracer is on, then its folder is removed. The lost emit still uses up seq 1, so the kept
    // record carries seq 2, and emit does not recreate the folder: it writes again only after the
    // folder is back.
    Tracer tracer(later, true);
    ASSERT_TRUE(tracer.enabled());
    fs::remove_all(later.parent_path());
    EXPECT_NO_THROW(tracer.emit("turn", {{"text", "lost"}}));
    EXPECT_FALSE(fs::exists(later));
    fs::create_directories(later.parent_path());
    tracer.emit("turn", {{"text", "kept"}});
    const std::vector<Json> records = read_records(later);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["seq"], 2);
    EXPECT_EQ(records[0]["text"], "kept");
}

// Emits while off use no sequence numbers, so the first record after switch_on gets seq 1; a
// second switch_on returns true and changes nothing.
TEST(Tracer, SwitchedOnLaterTakesTheCreationStepsThenWrites) {
    TempDir dir;
    const fs::path path = dir.path() / "later" / "trace.jsonl";
    Tracer tracer(path, false);
    tracer.emit("turn", {{"text", "while off"}});
    EXPECT_FALSE(fs::exists(path.parent_path()));

    ASSERT_TRUE(tracer.switch_on());
    EXPECT_TRUE(tracer.enabled());
    tracer.emit("turn", {{"text", "while on"}});
    EXPECT_TRUE(tracer.switch_on());  // a second call changes nothing
    tracer.emit("answer", {{"text", "ok"}});
    const std::vector<Json> records = read_records(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["seq"], 1);
    EXPECT_EQ(records[0]["text"], "while on");
    EXPECT_EQ(records[1]["seq"], 2);

    // An oversized file is emptied when tracing comes on, as at an enabled creation.
    const fs::path oversized = dir.write("old.jsonl", std::string(TRACE_MAX_BYTES + 1, '\n'));
    // switch_on applies the same size rule as enabled creation: limit plus one bytes drops to 0.
    Tracer late(oversized, false);
    ASSERT_TRUE(late.switch_on());
    EXPECT_EQ(fs::file_size(oversized), 0u);

    // Without a usable path it stays off.
    const fs::path blocker = dir.write("not_a_folder", "x");
    // An empty path and a path under a regular file both make switch_on fail, and the blocking
    // file keeps its content.
    for (const fs::path& unusable : {fs::path(), blocker / "trace.jsonl"}) {
        Tracer off(unusable, false);
        EXPECT_FALSE(off.switch_on()) << unusable;
        EXPECT_FALSE(off.enabled()) << unusable;
        off.emit("turn", {{"text", "lost"}});
    }
    EXPECT_EQ(read_file(blocker), "x");
}

// CALVADI_AGENT_TRACE turns tracing on for 1, yes, on or true, ignoring surrounding spaces and
// letter case, and anything else, empty included, leaves it off. The default file is
// agent_trace.jsonl in the data folder, and CALVADI_AGENT_TRACE_PATH replaces it. An unreadable
// unrelated setting, here CALVADI_RATE_BURST=many, leaves tracing off.
TEST(Tracer, SettingsSwitchItOnAndChooseTheFile) {
    TempDir dir;
    const config::Location location{dir.path(), false};
    const fs::path default_path = dir.path() / "data" / "agent_trace.jsonl";
    const fs::path chosen = dir.path() / "elsewhere" / "t.jsonl";
    struct Case {
        std::map<std::string, std::string> env;
        bool enabled;
        fs::path path;
    };
    const Case cases[] = {
        {{}, false, default_path},
        {{{"CALVADI_AGENT_TRACE", "1"}}, true, default_path},
        {{{"CALVADI_AGENT_TRACE", " Yes "}}, true, default_path},
        {{{"CALVADI_AGENT_TRACE", "ON"}}, true, default_path},
        {{{"CALVADI_AGENT_TRACE", "true"}}, true, default_path},
        {{{"CALVADI_AGENT_TRACE", "0"}}, false, default_path},
        {{{"CALVADI_AGENT_TRACE", "off"}}, false, default_path},
        {{{"CALVADI_AGENT_TRACE", "maybe"}}, false, default_path},
        {{{"CALVADI_AGENT_TRACE", ""}}, false, default_path},
        {{{"CALVADI_AGENT_TRACE", "1"}, {"CALVADI_AGENT_TRACE_PATH", chosen.string()}},
         true,
         chosen},
        // Settings that cannot be read leave tracing off.
        {{{"CALVADI_AGENT_TRACE", "1"}, {"CALVADI_RATE_BURST", "many"}}, false, {}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env = c.env;
        // Every case points the data folder into the temporary directory, which fixes the expected
        // default path.
        env["CALVADI_DATA_DIR"] = (dir.path() / "data").string();
        const Tracer tracer = tracer_from_settings(config::Environment(env), location);
        EXPECT_EQ(tracer.enabled(), c.enabled) << ::testing::PrintToString(c.env);
        // The path is compared only for enabled cases; the failed-settings case expects none.
        if (c.enabled) {
            EXPECT_EQ(tracer.path(), c.path);
        }
    }
}

}  // namespace
}  // namespace calvadi::agent
