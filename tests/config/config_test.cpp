#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_support.h"

namespace calvadi::config {
namespace {

using testing::TempDir;

Config load(const fs::path& root, std::map<std::string, std::string> env) {
    return load_config(Environment(std::move(env)), Location{root, false});
}

TEST(UserDataDir, FollowsThePerOsRuleWhenTheSettingIsEmpty) {
    struct Case {
        std::map<std::string, std::string> env;
        OsFamily os;
        fs::path expected;
    };
    const Case cases[] = {
        {{{"CALVADI_DATA_DIR", ""}, {"HOME", "/home/ana"}},
         OsFamily::other,
         "/home/ana/.local/share/Calvadi"},
        {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/xdg"}}, OsFamily::other, "/xdg/Calvadi"},
        {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", ""}},
         OsFamily::other,
         "/home/ana/.local/share/Calvadi"},
        {{{"HOME", "/Users/ana"}},
         OsFamily::macos,
         "/Users/ana/Library/Application Support/Calvadi"},
        {{{"USERPROFILE", "C:/Users/ana"}, {"LOCALAPPDATA", "D:/Local"}},
         OsFamily::windows,
         "D:/Local/Calvadi"},
        {{{"USERPROFILE", "C:/Users/ana"}, {"LOCALAPPDATA", ""}},
         OsFamily::windows,
         "C:/Users/ana/AppData/Local/Calvadi"},
        {{{"CALVADI_DATA_DIR", "/data/here"}, {"HOME", "/home/ana"}},
         OsFamily::other,
         "/data/here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_data_dir(Environment(c.env), c.os), c.expected) << c.expected;
    }
}

TEST(Paths, DefaultsHangOffTheRootAndSettingsReplaceThemWhole) {
    const Config defaults = load("/app", {{"CALVADI_DATA_DIR", "/u"}});
    EXPECT_EQ(defaults.paths.text_embed_onnx, "/app/models/nomic/model.onnx");
    EXPECT_EQ(defaults.paths.hermes_dir, "/app/models/hermes");
    EXPECT_EQ(defaults.paths.emergency_dir, "/app/data/emergency/memory");
    EXPECT_EQ(defaults.paths.odbl_dir, "/app/data/emergency/odbl");
    EXPECT_EQ(defaults.paths.docs_dir, "/app/data/emergency/docs");
    EXPECT_EQ(defaults.paths.web_dir, "/app/web");
    EXPECT_EQ(defaults.paths.basemap, "/u/basemap.pmtiles");
    EXPECT_EQ(defaults.paths.default_basemap, "/app/data/basemap/us_default.pmtiles");
    EXPECT_EQ(defaults.paths.settings, "/u/settings.json");

    const Config custom = load("/app", {{"CALVADI_DATA_DIR", "/u"},
                                        {"CALVADI_MODELS_DIR", "/m"},
                                        {"CALVADI_TEXT_ONNX", "/x/e.onnx"},
                                        {"CALVADI_EMERGENCY_DIR", "/corpus"},
                                        {"CALVADI_BASEMAP", ""},
                                        {"CALVADI_DEFAULT_BASEMAP", "/maps/us.pmtiles"}});
    EXPECT_EQ(custom.paths.tokenizer_dir, "/m/nomic");
    EXPECT_EQ(custom.paths.text_embed_onnx, "/x/e.onnx");
    EXPECT_EQ(custom.paths.emergency_dir, "/corpus");
    EXPECT_EQ(custom.paths.basemap, "/u/basemap.pmtiles");  // empty counts as unset
    EXPECT_EQ(custom.paths.default_basemap, "/maps/us.pmtiles");
}

TEST(Paths, CorpusContainerNameOrderComesBeforeLocationOrder) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path user = dir.path() / "user";
    const std::map<std::string, std::string> env{{"CALVADI_DATA_DIR", user.string()}};

    dir.write("user/emergency/memory/emergency_index.bin", "");
    EXPECT_EQ(load(root, env).paths.emergency_dir, user / "emergency" / "memory");

    dir.write("root/data/emergency/memory_free/emergency_index.bin", "");
    EXPECT_EQ(load(root, env).paths.emergency_dir, root / "data" / "emergency" / "memory_free");

    dir.write("user/emergency/memory_free/emergency_index.bin", "");
    EXPECT_EQ(load(root, env).paths.emergency_dir, user / "emergency" / "memory_free");

    // The facility container in user data counts only when it holds an index.
    fs::create_directories(user / "emergency" / "odbl");
    EXPECT_EQ(load(root, env).paths.odbl_dir, root / "data" / "emergency" / "odbl");
    dir.write("user/emergency/odbl/emergency_index.bin", "");
    EXPECT_EQ(load(root, env).paths.odbl_dir, user / "emergency" / "odbl");
}

TEST(Paths, HermesModelUserDataFirstSortedThenLastResortSetting) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path user = dir.path() / "user";
    const fs::path fallback = dir.write("elsewhere/last.gguf", "x");
    const std::map<std::string, std::string> env{{"CALVADI_DATA_DIR", user.string()},
                                                 {"CALVADI_HERMES_GGUF", fallback.string()}};

    EXPECT_EQ(hermes_gguf(load(root, env)), fallback);

    dir.write("root/models/hermes/b.gguf", "x");
    dir.write("root/models/hermes/a.gguf", "x");
    dir.write("root/models/hermes/0.txt", "x");
    EXPECT_EQ(hermes_gguf(load(root, env)), root / "models" / "hermes" / "a.gguf");

    dir.write("user/hermes/z.gguf", "x");
    dir.write("user/hermes/a.gguf.part", "x");
    EXPECT_EQ(hermes_gguf(load(root, env)), user / "hermes" / "z.gguf");

    const std::map<std::string, std::string> missing{
        {"CALVADI_DATA_DIR", (dir.path() / "none").string()},
        {"CALVADI_HERMES_GGUF", "/no/such.gguf"}};
    EXPECT_EQ(hermes_gguf(load(dir.path() / "nowhere", missing)), std::nullopt);
}

TEST(Paths, KnowledgeDirsExistingOnlyOnceEachInOrder) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path user = dir.path() / "user";
    EXPECT_TRUE(knowledge_dirs(load(root, {{"CALVADI_DATA_DIR", user.string()}})).empty());

    fs::create_directories(root / "data" / "knowledge");
    fs::create_directories(user / "knowledge");
    const auto both = knowledge_dirs(load(root, {{"CALVADI_DATA_DIR", user.string()}}));
    EXPECT_EQ(both, (std::vector<fs::path>{user / "knowledge", root / "data" / "knowledge"}));

    // The extra root named a second time through its own setting is listed once.
    const auto extra =
        knowledge_dirs(load(root, {{"CALVADI_DATA_DIR", user.string()},
                                   {"CALVADI_KNOWLEDGE_DIR", (user / "knowledge").string()}}));
    EXPECT_EQ(extra, (std::vector<fs::path>{user / "knowledge", root / "data" / "knowledge"}));
}

TEST(Paths, EmbeddingModelIsReportedOnlyWhenTheFileExists) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    EXPECT_EQ(text_embed_onnx(load(root, {})), std::nullopt);
    const fs::path model = dir.write("root/models/nomic/model.onnx", "x");
    EXPECT_EQ(text_embed_onnx(load(root, {})), model);
}

TEST(ApplyEnv, OverwritesAnInheritedTokenizerDirOnlyWhenTheFolderExists) {
    TempDir dir;
    testing::ScopedEnv env("CALVADI_TOKENIZER_DIR", "/stale/tokenizer");
    apply_env(load(dir.path(), {}));
    EXPECT_STREQ(std::getenv("CALVADI_TOKENIZER_DIR"), "/stale/tokenizer");

    fs::create_directories(dir.path() / "models" / "nomic");
    apply_env(load(dir.path(), {}));
    EXPECT_EQ(fs::path(std::getenv("CALVADI_TOKENIZER_DIR")), dir.path() / "models" / "nomic");
}

TEST(Settings, NumbersAndFlagsParseAndBadNumbersStopStartUp) {
    const Config c = load("/app", {{"CALVADI_RATE_BURST", " 10 "},
                                   {"CALVADI_RATE_PER_SEC", "2.5"},
                                   {"CALVADI_AGENT_TRACE", " Yes "},
                                   {"CALVADI_RESEARCH_HOSPITALS", "nope"},
                                   {"CALVADI_N_THREADS", "3"},
                                   {"CALVADI_ALERT_TRANSPORT", " SSE "},
                                   {"CALVADI_API_TOKEN", "  fixed  "}});
    EXPECT_EQ(c.server.rate_burst, 10);
    EXPECT_DOUBLE_EQ(c.server.rate_per_sec, 2.5);
    EXPECT_TRUE(c.agent.trace);
    EXPECT_FALSE(c.research.hospitals);
    EXPECT_EQ(c.llm.n_threads, 3);
    EXPECT_EQ(c.llm.n_gpu_layers, std::nullopt);
    EXPECT_EQ(c.alerts.transport, "sse");
    EXPECT_EQ(c.server.api_token, "fixed");

    const std::pair<const char*, const char*> bad[] = {
        {"CALVADI_RATE_BURST", "lots"},     {"CALVADI_RATE_BURST", "2.5"},
        {"CALVADI_RATE_PER_SEC", "fast"},   {"CALVADI_LLM_CTX", "8k"},
        {"CALVADI_RESEARCH_TTL_MS", "1,5"}, {"CALVADI_ALERT_PUBKEY", "abcd"},
    };
    for (const auto& [name, value] : bad) {
        try {
            load("/app", {{name, value}});
            ADD_FAILURE() << name << "=" << value << " was accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST(Settings, HostTuningThatIsNotAWholeNumberIsIgnoredWithAWarning) {
    struct Case {
        const char* name;
        const char* value;
        std::optional<std::int64_t> expected;
        std::string warning;  // empty: none
    };
    const Case cases[] = {
        {"CALVADI_N_THREADS", "abc", std::nullopt,
         "ignoring non-integer CALVADI_N_THREADS='abc'\n"},
        {"CALVADI_N_GPU_LAYERS", "2.5", std::nullopt,
         "ignoring non-integer CALVADI_N_GPU_LAYERS='2.5'\n"},
        {"CALVADI_N_GPU_LAYERS", " -1 ", -1, ""},
        {"CALVADI_N_THREADS", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const Config config = load("/app", {{c.name, c.value}});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.name << "=" << c.value;
        const auto& read = std::string(c.name) == "CALVADI_N_THREADS" ? config.llm.n_threads
                                                                      : config.llm.n_gpu_layers;
        EXPECT_EQ(read, c.expected) << c.name << "=" << c.value;
    }
}

TEST(Settings, ABlankModelAddressKeepsTheBuiltInOne) {
    const std::string builtin = load("/app", {}).llm.hermes_url;
    EXPECT_EQ(load("/app", {{"CALVADI_HERMES_URL", "   "}}).llm.hermes_url, builtin);
    EXPECT_EQ(load("/app", {{"CALVADI_HERMES_URL", " http://127.0.0.1:9/m.gguf "}}).llm.hermes_url,
              "http://127.0.0.1:9/m.gguf");
}

TEST(Settings, VersionAndTrustRootComeFromTheEnvironmentInSourceRunsOnly) {
    const std::string key(64, 'A');
    const std::map<std::string, std::string> env{{"CALVADI_VERSION", " 9.9.9 "},
                                                 {"CALVADI_ALERT_PUBKEY", key}};
    const Config source = load_config(Environment(env), Location{"/app", false});
    EXPECT_EQ(source.updates.app_version, "9.9.9");
    EXPECT_EQ(source.alerts.pubkey_hex, std::string(64, 'a'));

    const Config packaged = load_config(Environment(env), Location{"/app", true});
    EXPECT_EQ(packaged.updates.app_version, "0.6.5");
    EXPECT_NE(packaged.alerts.pubkey_hex, std::string(64, 'a'));
    EXPECT_EQ(packaged.alerts.pubkey_hex.size(), 64u);
}

}  // namespace
}  // namespace calvadi::config
