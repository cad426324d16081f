#include "agent/conversation_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"

namespace calvadi::agent {
namespace {

Step step(std::string intent, std::string state, std::string answer) {
    Step made;
    made.intent = std::move(intent);
    made.state = std::move(state);
    made.answer = std::move(answer);
    return made;
}

Step done(std::string intent, std::string answer) {
    return step(std::move(intent), "done", std::move(answer));
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Characters of valid UTF-8 text: every byte but the continuation bytes starts one.
std::ptrdiff_t code_points(std::string_view text) {
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; });
}

TEST(SessionState, KeepsOnlyTheNewestStepsUpToTheCap) {
    struct Case {
        std::size_t recorded;
        std::size_t cap;
        std::size_t held;
    };
    for (const Case c : {Case{41, 40, 40}, Case{40, 40, 40}, Case{3, 40, 3}, Case{5, 1, 1}}) {
        SessionState state("s");
        for (std::size_t i = 0; i < c.recorded; ++i) {
            state.record_step(done("turn", std::to_string(i)), c.cap);
        }
        ASSERT_EQ(state.steps.size(), c.held) << c.recorded << "/" << c.cap;
        EXPECT_EQ(state.steps.front().answer, std::to_string(c.recorded - c.held));
        EXPECT_EQ(state.steps.back().answer, std::to_string(c.recorded - 1));
    }
}

TEST(SessionState, OnlyDoneStepsWithAnAnswerAreRemembered) {
    SessionState state("s");
    state.record_step(done("burn", "Cool it under running water."));
    state.record_step(step("failed", "failed", "Some text"));
    state.record_step(done("empty", ""));
    state.record_step(done("blank", " \n\t "));  // done, but nothing left once collapsed
    state.record_step(done("stroke", "  Call 911.\n\n  Note\tthe  time.  "));

    std::vector<std::string> intents;
    for (const Step& step : state.done_steps()) intents.push_back(step.intent);
    EXPECT_EQ(intents, (std::vector<std::string>{"burn", "blank", "stroke"}));
    EXPECT_EQ(state.memory_block(),
              "- [burn] Cool it under running water.\n- [stroke] Call 911. Note the time.");
    EXPECT_EQ(SessionState("new").memory_block(), "");
}

TEST(SessionState, DigestIsBoundedPerStepAndInAll) {
    // A 1000-character answer with runs of white space: its first 600 characters once collapsed.
    const std::string words = repeat("ab \n", 250);
    SessionState long_answer("s");
    long_answer.record_step(done("long", words));
    EXPECT_EQ(long_answer.memory_block(), "- [long] " + repeat("ab ", 200));

    // Seven done steps: only the newest six, oldest of them first.
    SessionState seven("s");
    for (int i = 1; i <= 7; ++i)
        seven.record_step(done("p" + std::to_string(i), "a" + std::to_string(i)));
    EXPECT_EQ(seven.memory_block(),
              "- [p2] a2\n- [p3] a3\n- [p4] a4\n- [p5] a5\n- [p6] a6\n- [p7] a7");

    // Limits count characters, never bytes, and never split one.
    SessionState wide("s");
    for (int i = 0; i < 6; ++i) wide.record_step(done("é", repeat("é", 700)));
    const std::string block = wide.memory_block();
    EXPECT_TRUE(is_valid_utf8(block));
    EXPECT_EQ(code_points(block), 2400);
    EXPECT_TRUE(block.starts_with("- [é] " + repeat("é", 600) + "\n- [é] "));

    // Unicode white space collapses too; the limits are parameters.
    SessionState spaced("s");
    spaced.record_step(done("x", "one"));
    spaced.record_step(done("y", "a\u00a0\u2003 b\u3000c"));
    spaced.record_step(done("z", "éééééééé"));
    EXPECT_EQ(spaced.memory_block(6, 600, 2400), "- [x] one\n- [y] a b c\n- [z] éééééééé");
    EXPECT_EQ(spaced.memory_block(2, 3, 19), "- [y] a b\n- [z] ééé");
    EXPECT_EQ(spaced.memory_block(2, 3, 12), "- [y] a b\n- ");
}

TEST(SessionStore, EmptyIdIsTheDefaultConversationAndResetDropsIt) {
    SessionStore store;
    const auto first = store.get("");
    EXPECT_EQ(first->sid, "_default");
    EXPECT_EQ(store.get("_default"), first);  // shared, not copied
    first->turns = 3;

    EXPECT_EQ(store.reset("never-used"), 0);
    EXPECT_EQ(store.reset(""), 3);
    EXPECT_EQ(store.reset(""), 0);
    const auto fresh = store.get("");
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh->turns.load(), 0);
    EXPECT_TRUE(first->steps.empty());  // the dropped state is still usable by its holder
}

TEST(SessionStore, IdleConversationsExpireOnTheNextGetOfAnyId) {
    struct Case {
        double ttl;
        double idle;         // seconds between the last use of "a" and a get of "b"
        std::int64_t turns;  // what resetting "a" then clears: 0 when it expired
    };
    for (const Case c : {Case{3600, 3601, 0}, Case{3600, 3600, 7}, Case{3600, 10, 7},
                         Case{0, 1e9, 7}, Case{-1, 1e9, 7}}) {
        double now = 1000;
        SessionStore store(c.ttl, 40, [&now] { return now; });
        store.get("a")->turns = 7;
        EXPECT_EQ(store.get("a")->last.load(), 1000);
        now += c.idle;
        EXPECT_EQ(store.get("b")->last.load(), now);
        EXPECT_EQ(store.reset("a"), c.turns) << c.ttl << " " << c.idle;
    }

    // Every get marks the conversation used.
    double now = 0;
    SessionStore store(3600, 40, [&now] { return now; });
    store.get("a")->turns = 2;
    now = 3000;
    store.get("a");
    now = 6000;
    store.get("b");
    EXPECT_EQ(store.reset("a"), 2);
}

TEST(SessionStore, DefaultsToTheWallClock) {
    SessionStore store;
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double last = store.get("a")->last;
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(last, before);
    EXPECT_LE(last, after);
}

// Page requests get and reset conversations while turns run on them. Every turn holds its
// state's turn mutex, so the turns of one state are numbered without gaps or repeats; a reset
// in the middle of a turn only drops the store's entry.
TEST(SessionStore, GetAndResetFromManyThreadsWhileTurnsRun) {
    constexpr int WORKERS = 4;
    constexpr int TURNS = 300;
    constexpr int RESETS = 300;
    const std::vector<std::string> ids = {"a", "b", "c", ""};
    SessionStore store(3600, 1000);

    std::vector<std::vector<std::shared_ptr<SessionState>>> used(WORKERS);
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < TURNS; ++i) {
                const std::string& id = ids[static_cast<std::size_t>(w + i) % ids.size()];
                std::shared_ptr<SessionState> state = store.get(id);
                EXPECT_EQ(state->sid, id.empty() ? "_default" : id);
                const std::lock_guard turn(state->turn_mutex);
                const std::int64_t n = state->turns;
                state->record_step(done("turn", std::to_string(n)), store.max_steps());
                state->working_set[{"tool", std::to_string(n)}] = n;
                std::this_thread::yield();
                state->turns = n + 1;
                used[static_cast<std::size_t>(w)].push_back(std::move(state));
            }
        });
    }
    std::atomic<std::int64_t> cleared = 0;
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < RESETS; ++i) {
                cleared += store.reset(ids[static_cast<std::size_t>(r + i) % ids.size()]);
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& id : ids) cleared += store.reset(id);

    std::set<const SessionState*> states;
    for (const auto& list : used) {
        for (const auto& state : list) states.insert(state.get());
    }
    std::int64_t turns = 0;
    for (const SessionState* state : states) {
        ASSERT_EQ(state->steps.size(), static_cast<std::size_t>(state->turns.load()));
        ASSERT_EQ(state->working_set.size(), state->steps.size());
        for (std::size_t i = 0; i < state->steps.size(); ++i) {
            ASSERT_EQ(state->steps[i].answer, std::to_string(i)) << state->sid;
        }
        turns += state->turns;
    }
    EXPECT_EQ(turns, WORKERS * TURNS);
    // A reset counts what its state held then; turns finishing on a dropped state count nowhere.
    EXPECT_LE(cleared.load(), turns);
}

TEST(SessionStore, ResetDuringATurnDoesNotWaitForIt) {
    SessionStore store;
    const auto state = store.get("a");
    state->turns = 4;
    std::unique_lock turn(state->turn_mutex);
    auto reset = std::async(std::launch::async, [&store] { return store.reset("a"); });
    const std::future_status status = reset.wait_for(std::chrono::seconds(10));
    turn.unlock();  // a reset stuck on the turn must fail the test, not hang it
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(reset.get(), 4);
    EXPECT_NE(store.get("a"), state);
}

}  // namespace
}  // namespace calvadi::agent
