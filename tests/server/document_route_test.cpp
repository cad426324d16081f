/*
 * Tests the /emergency/doc route, which serves HTML files from the folder named by
 * CALVADI_DOCS_DIR after decorating them. Each test builds a folder of sample pages, escape
 * targets and symlinks, then starts a fresh RunningApp aimed at it; get() adds the token header.
 * The tests check path containment and status codes, heading ids, the single DOCUMENT_STYLE
 * insertion, and how bytes that are not valid text are repaired.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "base/utf8.h"
#include "server/html_decoration.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using testing::RunningApp;
using testing::TempDir;

// Counts overlapping hits too, since each search restarts one byte after the previous match.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class DocumentRoute : public ::testing::Test {
  protected:
    // Sample pages: a full document with two headings of the same text, a written id and an
    // ampersand; a fragment with no head; a file with leading bytes and an invalid byte; an empty
    // file. Outside the root are a sibling folder, a loose file, a link into the sibling and two
    // links that point at each other.
    DocumentRoute() {
        dir_.write("docs/first-aid/burns.html",
                   "<!DOCTYPE html><html><head><title>Burns</title></head><body>"
                   "<h1>Burns</h1><h2>Cool the  <em>Burn</em>!</h2><p>Run cool water.</p>"
                   "<h3 id=\"keep-me\">Cover it</h3><h2>Cool the Burn</h2>"
                   "<p>Caf\xC3\xA9 & co</p></body></html>");
        dir_.write("docs/first-aid/fragment.html", "<h2>When to call 911</h2><p>Call.</p>");
        dir_.write("docs/first-aid/broken.html", "\xEF\xBB\xBF<h2>Caf\xE9 steps</h2>");
        dir_.write("docs/first-aid/empty.html", "");
        // A sibling whose name begins with the root's name is outside it.
        dir_.write("docs-old/secret.html", "<p>secret</p>");
        dir_.write("outside.html", "<p>outside</p>");
        // The link lies inside docs but resolves into docs-old, so containment has to be judged
        // after resolving links, not by the requested path alone.
        fs::create_directory_symlink(dir_.path() / "docs-old", dir_.path() / "docs/linked");
        // loop-a and loop-b point at each other, so resolving either cannot finish; the route must
        // answer 400 rather than hang or serve.
        fs::create_symlink("loop-b", dir_.path() / "docs/loop-a");
        fs::create_symlink("loop-a", dir_.path() / "docs/loop-b");
        running_ = std::make_unique<RunningApp>(
            testing::test_config(dir_.path(),
                                 {{"CALVADI_DOCS_DIR", (dir_.path() / "docs").string()}}),
            "tok");
    }

    httplib::Result get(const std::string& path) {
        httplib::Client client("127.0.0.1", running_->port());
        return client.Get(path, {{"X-Calvadi-Token", "tok"}});
    }

    TempDir dir_;
    std::unique_ptr<RunningApp> running_;
};

TEST_F(DocumentRoute, PathsAreResolvedAndKeptInsideTheDocumentsFolder) {
    struct Case {
        const char* path;
        int status;
        const char* body;  // the whole body, or nullptr to check only the status
    };
    // A path that leaves the root and comes back still answers 200; anything that ends outside,
    // including the prefix-sharing docs-old and the linked folder, is 403. A directory is 404, and
    // the link loop or an encoded NUL is 400.
    const Case cases[] = {
        {"/emergency/doc/first-aid/burns.html", 200, nullptr},
        {"/emergency/doc/first-aid/../first-aid/burns.html", 200, nullptr},
        {"/emergency/doc/../docs/first-aid/burns.html", 200, nullptr},
        {"/emergency/doc/first-aid/%2e%2e/first-aid/burns.html", 200, nullptr},
        {"/emergency/doc/../outside.html", 403, "forbidden"},
        {"/emergency/doc/../docs-old/secret.html", 403, "forbidden"},
        {"/emergency/doc/first-aid/../../docs-old/secret.html", 403, "forbidden"},
        {"/emergency/doc/linked/secret.html", 403, "forbidden"},
        {"/emergency/doc//etc/passwd", 403, "forbidden"},
        {"/emergency/doc/first-aid/missing.html", 404, "not found"},
        {"/emergency/doc/first-aid", 404, "not found"},
        {"/emergency/doc/loop-a/x.html", 400, "bad path"},
        {"/emergency/doc/first-aid/%00.html", 400, "bad path"},
    };
    for (const Case& c : cases) {
        const auto response = get(c.path);
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->status, c.status) << c.path;
        if (c.body != nullptr) {
            EXPECT_EQ(response->body, c.body) << c.path;
        }
        // Error answers carry the HTML content type too, not just served documents.
        EXPECT_EQ(response->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.path;
    }
    // Documents open in frames, which carry the token in the query.
    httplib::Client frame("127.0.0.1", running_->port());
    // A frame sends the token as ?t=; a wrong value is refused with 401, just as a wrong header
    // would be.
    EXPECT_EQ(frame.Get("/emergency/doc/first-aid/burns.html?t=tok")->status, 200);
    EXPECT_EQ(frame.Get("/emergency/doc/first-aid/burns.html?t=wrong")->status, 401);
}

TEST_F(DocumentRoute, HeadingsGetIdsAndThePageGetsTheStyleOnce) {
    const std::string page = get("/emergency/doc/first-aid/burns.html")->body;
    // Two headings with the same text get the same id; a written id is kept.
    EXPECT_EQ(occurrences(page, "<h2 id=\"cool-the-burn\">"), 2U) << page;
    EXPECT_EQ(occurrences(page, "<h3 id=\"keep-me\">"), 1U) << page;
    // DOCUMENT_STYLE is inserted once, after <title> and before </head>.
    EXPECT_EQ(occurrences(page, DOCUMENT_STYLE), 1U);
    const auto style = page.find("<style>");
    EXPECT_LT(style, page.find("</head>"));
    EXPECT_GT(style, page.find("<title>"));
    // Characters outside ASCII stay characters, not entities.
    EXPECT_NE(page.find("Caf\xC3\xA9 &amp; co"), std::string::npos) << page;

    // Without a head the style goes at the end of the document.
    const std::string fragment = get("/emergency/doc/first-aid/fragment.html")->body;
    // Digits are kept in the id: "When to call 911" becomes when-to-call-911.
    EXPECT_NE(fragment.find("<h2 id=\"when-to-call-911\">"), std::string::npos) << fragment;
    EXPECT_EQ(occurrences(fragment, DOCUMENT_STYLE), 1U);
    EXPECT_GT(fragment.find("<style>"), fragment.find("</p>"));
}

TEST_F(DocumentRoute, ByteOrderMarkAndUndecodableBytesAreHandled) {
    const std::string page = get("/emergency/doc/first-aid/broken.html")->body;
    // The invalid byte is replaced and the leading bytes are removed, so the whole page is valid
    // UTF-8; the heading id is built from the repaired text, where the replaced character is
    // dropped, giving caf-steps.
    EXPECT_TRUE(is_valid_utf8(page));
    EXPECT_EQ(page.find("\xEF\xBB\xBF"), std::string::npos);
    EXPECT_NE(page.find("Caf\xEF\xBF\xBD steps"), std::string::npos) << page;
    EXPECT_NE(page.find("id=\"caf-steps\""), std::string::npos) << page;

    // Nothing to decorate: the text is answered as read.
    const auto empty = get("/emergency/doc/first-aid/empty.html");
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");
}

}  // namespace
}  // namespace calvadi::server
