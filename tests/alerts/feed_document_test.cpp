/*
 * Checks signed_payloads, which returns the text of each "signed" element in the CV_NS namespace
 * in document order and throws FeedError for a DOCTYPE or malformed XML. Fixtures write the
 * namespace as the placeholder NS, and with_ns swaps it for CV_NS before each call. Cases cover
 * how prefixes and default namespaces resolve and scope, text handling, UTF-16 input and very deep
 * nesting.
 */
#include "alerts/feed_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvadi::alerts {
namespace {

using Payloads = std::vector<std::string>;

std::string with_ns(std::string text) {
    // Every literal "NS" is replaced, so fixture text must not otherwise contain those two
    // capitals.
    for (std::size_t at = text.find("NS"); at != std::string::npos; at = text.find("NS", at)) {
        text.replace(at, 2, CV_NS);
    }
    return text;
}

// UTF-16LE with a byte order mark, from ASCII text.
std::string utf16le(std::string_view ascii) {
    // FF FE is the little-endian byte order mark, and each ASCII byte is followed by a zero byte;
    // this holds only for ASCII input.
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(FeedDocument, NamespaceIsTheBuiltInServicesFormatPath) {
    // Only the scheme and the path ending are pinned, not the host.
    EXPECT_TRUE(CV_NS.starts_with("https://")) << CV_NS;
    EXPECT_TRUE(CV_NS.ends_with("/ns/alerts/1.0")) << CV_NS;
}

TEST(FeedDocument, ReadsSignedElementsOfTheAlertNamespaceInDocumentOrder) {
    struct Case {
        const char* what;
        std::string document;
        Payloads expected;
    };
    // Matching goes by namespace URI, not by prefix, and a binding holds only inside the element
    // that declares it. Payload text is trimmed, blank payloads are dropped, CDATA and entities
    // are decoded, and text inside child elements is left out.
    const Case cases[] = {
        {"items in order, text trimmed",
         R"(<?xml version="1.0"?><rss version="2.0" xmlns:cv="NS"><channel><title>t</title>
            <item><title>x</title><cv:signed> {"k":"b"} </cv:signed></item>
            <item><cv:signed>{"k":"a"}</cv:signed></item></channel></rss>)",
         {R"({"k":"b"})", R"({"k":"a"})"}},
        {"any prefix bound to the namespace",
         R"(<rss xmlns:x="NS"><x:signed>a</x:signed></rss>)",
         {"a"}},
        {"the default namespace", R"(<rss><signed xmlns="NS">a</signed></rss>)", {"a"}},
        {"declared on the element itself",
         R"(<rss><cv:signed xmlns:cv="NS">a</cv:signed></rss>)",
         {"a"}},
        {"cv bound elsewhere", R"(<rss xmlns:cv="urn:other"><cv:signed>a</cv:signed></rss>)", {}},
        {"cv never declared", R"(<rss><cv:signed>a</cv:signed></rss>)", {}},
        {"no prefix and no default namespace",
         R"(<rss xmlns:cv="NS"><signed>a</signed></rss>)",
         {}},
        {"an inner binding ends with its element",
         R"(<rss xmlns:cv="NS"><item xmlns:cv="urn:other"><cv:signed>a</cv:signed></item>
            <cv:signed>b</cv:signed></rss>)",
         {"b"}},
        {"a binding deep down does not leak to later siblings",
         R"(<rss><a xmlns:cv="NS"><b><c/><cv:signed>a</cv:signed></b></a>
            <cv:signed>b</cv:signed></rss>)",
         {"a"}},
        {"other local names", R"(<rss xmlns:cv="NS"><cv:signature>a</cv:signature></rss>)", {}},
        {"empty text skipped",
         R"(<rss xmlns:cv="NS"><cv:signed> </cv:signed><cv:signed/></rss>)",
         {}},
        {"CDATA and escapes",
         R"(<rss xmlns:cv="NS"><cv:signed><![CDATA[{"k":"<a>"}]]></cv:signed>
            <cv:signed>{&quot;k&quot;:&quot;&amp;&quot;}</cv:signed></rss>)",
         {R"({"k":"<a>"})", R"({"k":"&"})"}},
        {"only the element's own text",
         R"(<rss xmlns:cv="NS"><cv:signed>a<b>x</b></cv:signed></rss>)",
         {"a"}},
        {"UTF-16", utf16le(with_ns(R"(<rss xmlns:cv="NS"><cv:signed>a</cv:signed></rss>)")), {"a"}},
    };
    // The UTF-16 case got its namespace before encoding, because once zero bytes sit between the
    // letters this call finds no placeholder.
    for (const Case& c : cases) {
        EXPECT_EQ(signed_payloads(with_ns(c.document)), c.expected) << c.what;
    }
}

TEST(FeedDocument, RefusesADoctypeAnywhereInAnyCaseOrEncoding) {
    const std::string feed = R"(<rss xmlns:cv="NS"><cv:signed>a</cv:signed></rss>)";
    const std::string xxe = R"(<!DOCTYPE rss [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>)"
                            R"(<rss xmlns:cv="NS"><cv:signed>&xxe;</cv:signed></rss>)";
    // The DOCTYPE must be found past a 5000-character comment, after or inside the root, and in
    // UTF-16, so detection cannot stop at the first bytes.
    const std::pair<const char*, std::string> cases[] = {
        {"upper case", "<!DOCTYPE rss>" + feed},
        {"lower case", "<!doctype rss>" + feed},
        {"mixed case", "<?xml version=\"1.0\"?>\n<!DocType rss>" + feed},
        {"external entity", xxe},
        {"after a long leading comment",
         "<!-- " + std::string(5000, 'c') + " -->\n<!DOCTYPE rss>" + feed},
        {"after the root element", feed + "<!DOCTYPE rss>"},
        {"inside an element", R"(<rss xmlns:cv="NS"><!DOCTYPE x><cv:signed>a</cv:signed></rss>)"},
        {"UTF-16", utf16le(with_ns("<!DOCTYPE rss>" + feed))},
        {"UTF-16 after a long comment",
         utf16le(with_ns("<!-- " + std::string(3000, 'c') + " --><!DOCTYPE rss>" + feed))},
    };
    // No exception, or a FeedError with another message, fails the case; other exception types
    // escape.
    for (const auto& [what, document] : cases) {
        try {
            signed_payloads(with_ns(document));
            ADD_FAILURE() << what << ": accepted";
        } catch (const FeedError& error) {
            EXPECT_STREQ(error.what(), "alert feed declares a DOCTYPE; refused") << what;
        }
    }
}

TEST(FeedDocument, RefusesMalformedXmlAndSurvivesDeepNesting) {
    // An unclosed tag, empty input, plain text and a mismatched closing tag must all be reported
    // as malformed.
    for (const std::string document :
         {"<rss><item></rss>", "", "not xml at all", "<rss xmlns:cv=\"NS\"><cv:signed>a</rss>"}) {
        try {
            signed_payloads(with_ns(document));
            ADD_FAILURE() << document << ": accepted";
        } catch (const FeedError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("alert feed is not well-formed XML"))
                << error.what();
        }
    }
    // 200,000 nested elements must be read without failing, and the payload after the nesting
    // closes must still be found.
    constexpr int DEPTH = 200'000;
    std::string deep = R"(<rss xmlns:cv="NS">)";
    for (int i = 0; i < DEPTH; ++i) deep += "<a>";
    deep += "<cv:signed>deep</cv:signed>";
    for (int i = 0; i < DEPTH; ++i) deep += "</a>";
    deep += "<cv:signed>after</cv:signed></rss>";
    EXPECT_EQ(signed_payloads(with_ns(deep)), (Payloads{"deep", "after"}));
}

}  // namespace
}  // namespace calvadi::alerts
