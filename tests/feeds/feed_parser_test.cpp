#include "feeds/feed_parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/utf8.h"

namespace calvadi::feeds {
namespace {

const std::string SOURCE = "https://example.org/feed.xml";
const std::string ATOM_NS = "http://www.w3.org/2005/Atom";

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CALVADI_SOURCE_DIR) + "/tests/fixtures/feeds/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string failure_of(std::string_view bytes) {
    try {
        parse_feed(bytes, SOURCE);
    } catch (const FeedError& error) {
        return error.what();
    }
    return "(parsed)";
}

std::string rss(const std::string& items, const std::string& channel_extra = "") {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed</title>" +
           channel_extra + items + "</channel></rss>";
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Runs `work` on a thread with a small stack, so that anything recursing on nesting depth
// crashes the test instead of passing on the main thread's large one.
void on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(CleanText, CleansMarkupEntitiesAndWhiteSpace) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"  a \n\t b  ", "a b"},
        {"<p>Hello <b>wor</b>ld</p>", "Hello wor ld"},
        {"<div><p class=\"x\">Fish &amp; <i>chips</i></p></div>", "Fish & chips"},
        // Entities are decoded once, after tags are gone: decoded text is never read again.
        {"&amp;lt;", "&lt;"},
        {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
        {"&#65;&#x42;&#X43;&#10;d", "ABC d"},
        {"&eacute;&hellip;&euro;", "\xC3\xA9\xE2\x80\xA6\xE2\x82\xAC"},
        {"a&nbsp;&nbsp;b&nbsp;", "a b"},
        {"&#0;|&#xD800;|&#x110000;|&#99999999999999999999;", r + "|" + r + "|" + r + "|" + r},
        {"&bogus; &amp &#; &#x; & x", "&bogus; &amp &#; &#x; & x"},
        {"a < b", "a < b"},
        {"a < b > c", "a c"},
        {"x<" + std::string(400, 'a') + ">y", "x y"},
        {"<<<b>", ""},
        {"bad \xFF\xC3 bytes", "bad " + r + r + " bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in.substr(0, 60);
    const std::string too_long_for_a_tag = "x<" + std::string(401, 'a') + ">y";
    EXPECT_EQ(clean_text(too_long_for_a_tag, 1000), too_long_for_a_tag);
}

TEST(CleanText, CutsToCharactersNeverSplittingOne) {
    EXPECT_EQ(clean_text("h\xC3\xA9llo w\xC3\xB6rld", 4), "h\xC3\xA9ll");
    EXPECT_EQ(clean_text("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2),
              "\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    EXPECT_EQ(clean_text("abc", 0), "");
    EXPECT_EQ(clean_text(std::string(1000, 'x')).size(), MAX_TEXT);

    const std::string all_open(2 * 1024 * 1024, '<');
    EXPECT_EQ(clean_text(all_open), std::string(MAX_TEXT, '<'));
    const std::string huge = repeat("<p>word &amp; \xC3\xA9</p>\n", 100'000);
    const std::string cleaned = clean_text(huge, 100'000);
    EXPECT_EQ(utf8_length(cleaned), 100'000u);
    EXPECT_TRUE(is_valid_utf8(cleaned));
    EXPECT_TRUE(cleaned.starts_with("word & \xC3\xA9 word & "));
}

TEST(ParseFeed, HostileSamplesGiveTheirExpectedResult) {
    const std::string doctype = "feed declares a DOCTYPE; refused";
    const struct {
        std::string file, error;
    } refused[] = {
        {"defusedxml_cyclic.xml", doctype},
        {"defusedxml_dtd.xml", doctype},
        {"defusedxml_external.xml", doctype},
        {"defusedxml_external_file.xml", doctype},
        {"defusedxml_quadratic.xml", doctype},
        {"defusedxml_xmlbomb.xml", doctype},
        {"defusedxml_xmlbomb2.xml", doctype},
        {"feedparser_always_strip_doctype.xml", doctype},
        {"feedparser_doctype_contains_entity_decl.xml", doctype},
        {"feedparser_entity_in_doctype.xml", doctype},
        {"feedparser_rss_version_091_netscape.xml", doctype},
        // Items straight under the root, with no channel.
        {"feedparser_item_description_not_a_doctype.xml", "not an RSS or Atom feed"},
        // The document ends in "</rss" with no ">".
        {"feedparser_rss_item_link_corrupted_ampersands.xml", "not valid XML: "},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(failure_of(fixture("hostile/" + c.file)).starts_with(c.error)) << c.file;
    }

    // Script-laden HTML escaped into a description comes out as inert plain text.
    const Json feed = parse_feed(fixture("hostile/feedparser_item_description_crazy.xml"), SOURCE);
    EXPECT_EQ(feed["title"], "Crazy RSS");
    ASSERT_EQ(feed["items"].size(), 1u);
    const std::string summary = feed["items"][0]["summary"];
    EXPECT_TRUE(summary.starts_with("Crazy HTML -- Can Your Regex Parse This?")) << summary;
    for (const char* tag : {"<script", "<h1", "<div", "<body", "<html", "onmouseover=\""}) {
        EXPECT_EQ(summary.find(tag), std::string::npos) << tag << " in " << summary;
    }
}

TEST(ParseFeed, ReadsTheNwsAtomSample) {
    const Json feed = parse_feed(fixture("health/ibm-cap_nws_atom_feed_example.xml"), SOURCE);
    EXPECT_EQ(feed["title"],
              "Current Watches, Warnings and Advisories for the United States Issued by the "
              "National Weather Service");
    ASSERT_EQ(feed["items"].size(), MAX_ITEMS);
    const Json& first = feed["items"][0];
    EXPECT_EQ(first["title"],
              "High Wind Warning issued August 15 at 2:52PM AKDT until August 16 at 7:00AM AKDT "
              "by NWS");
    EXPECT_TRUE(first["link"].get<std::string>().starts_with(
        "https://alerts.weather.gov/cap/wwacapget.php?x=AK125AB652A170.HighWindWarning."));
    EXPECT_TRUE(first["summary"].get<std::string>().starts_with(
        "...HIGH WIND WARNING REMAINS IN EFFECT UNTIL 7 AM AKDT THURSDAY... * WINDS"));
    EXPECT_EQ(first["published"], "2018-08-15T14:52:00-08:00");
    EXPECT_EQ(first["source_url"], SOURCE);
    EXPECT_EQ(first["verified"], false);
}

TEST(ParseFeed, ReadsTheFdaRssSampleDecodingEntitiesOnce) {
    const Json feed = parse_feed(fixture("health/pharos_fda-medwatch_rss.xml"), SOURCE);
    EXPECT_EQ(feed["title"], "MedWatch Safety Alerts RSS Feed");
    ASSERT_EQ(feed["items"].size(), 15u);
    const Json& first = feed["items"][0];
    // The escaped "<br>" markup is blanked and the trailing blanks trimmed.
    EXPECT_EQ(first["summary"],
              "Compact Medical removes and updates use instructions for certain ButterflyBVM "
              "devices due to development of holes in bellows.");
    EXPECT_EQ(first["published"], "Tue, 03 Nov 2026 00:00:00 EST");
    EXPECT_TRUE(first["link"].get<std::string>().starts_with("http://www.fda.gov/"));
    bool seen_ampersand = false;
    for (const Json& item : feed["items"]) {
        const std::string summary = item["summary"];
        EXPECT_EQ(summary.find("&amp;"), std::string::npos) << summary;
        seen_ampersand = seen_ampersand || summary.find("beds & accessories") != std::string::npos;
    }
    EXPECT_TRUE(seen_ampersand);
    // A double-escaped entity in XML text is decoded once by the parser and once by cleaning.
    const Json once = parse_feed(
        rss("<item><title>a &amp;amp;lt;b&amp;amp;gt;</title><description>&amp;lt;i&amp;gt;"
            "</description></item>"),
        SOURCE);
    EXPECT_EQ(once["items"][0]["title"], "a &lt;b&gt;");
    EXPECT_EQ(once["items"][0]["summary"], "<i>");
}

TEST(ParseFeed, RssItemsKeepTheFirstThirtyAndOnlyWebLinks) {
    std::string items;
    for (int i = 0; i < 31; ++i) items += "<item><title>t" + std::to_string(i) + "</title></item>";
    const Json many = parse_feed(rss(items), SOURCE);
    ASSERT_EQ(many["items"].size(), 30u);
    EXPECT_EQ(many["items"][29]["title"], "t29");

    const struct {
        std::string link, kept;
    } links[] = {
        {"https://example.org/a", "https://example.org/a"},
        {"  HTTP://Example.org/b \n", "HTTP://Example.org/b"},
        {"ftp://example.org/c", ""},
        {"javascript:alert(1)", ""},
        {"/relative/path", ""},
        {"", ""},
    };
    for (const auto& c : links) {
        const Json feed = parse_feed(rss("<item><link>" + c.link + "</link></item>"), SOURCE);
        EXPECT_EQ(feed["items"][0]["link"], c.kept) << c.link;
    }

    const Json nested = parse_feed(
        rss("<item><title><![CDATA[<b>Bold</b> & co]]></title><description>&lt;p&gt;&lt;b&gt;"
            "Tom &amp;amp; Jerry&lt;/b&gt;&lt;/p&gt;</description><pubDate>  Mon  </pubDate>"
            "</item>"),
        SOURCE);
    EXPECT_EQ(nested["items"][0]["title"], "Bold & co");
    EXPECT_EQ(nested["items"][0]["summary"], "Tom & Jerry");
    EXPECT_EQ(nested["items"][0]["published"], "Mon");
}

TEST(ParseFeed, CutsTitlesAndSummaries) {
    const std::string long_text = repeat("word ", 1000);
    const Json feed =
        parse_feed("<rss><channel><title>" + long_text + "</title><item><title>" + long_text +
                       "</title><description>" + long_text + "</description></item></channel></rss>",
                   SOURCE);
    EXPECT_EQ(utf8_length(feed["title"].get<std::string>()), 120u);
    EXPECT_EQ(utf8_length(feed["items"][0]["title"].get<std::string>()), 200u);
    EXPECT_EQ(utf8_length(feed["items"][0]["summary"].get<std::string>()), 400u);
}

TEST(ParseFeed, AtomNeedsItsNamespaceResolvedFromScope) {
    const std::string body =
        "<title>Atom</title><entry><title>e</title><link rel=\"self\" href=\"https://s/\"/>"
        "<link rel=\"alternate\"/><link href=\"https://a/\"/><link href=\"https://b/\"/>"
        "<content>c</content><updated> 2024-01-01 </updated></entry>";
    const std::string accepted[] = {
        "<feed xmlns=\"" + ATOM_NS + "\">" + body + "</feed>",
        "<a:feed xmlns:a=\"" + ATOM_NS + "\">" +
            std::string("<a:title>Atom</a:title><a:entry><a:title>e</a:title>"
                        "<a:link href=\"https://a/\"/><a:content>c</a:content>"
                        "<a:updated>2024-01-01</a:updated></a:entry></a:feed>"),
    };
    for (const std::string& document : accepted) {
        const Json feed = parse_feed(document, SOURCE);
        EXPECT_EQ(feed["title"], "Atom");
        ASSERT_EQ(feed["items"].size(), 1u);
        EXPECT_EQ(feed["items"][0]["link"], "https://a/");
        EXPECT_EQ(feed["items"][0]["summary"], "c");
        EXPECT_EQ(feed["items"][0]["published"], "2024-01-01");
    }
    // A summary wins over content; an entry in another namespace is not an entry.
    const Json mixed = parse_feed(
        "<feed xmlns=\"" + ATOM_NS +
            "\"><entry><content>c</content><summary>s</summary></entry>"
            "<x:entry xmlns:x=\"urn:other\"><title>no</title></x:entry></feed>",
        SOURCE);
    ASSERT_EQ(mixed["items"].size(), 1u);
    EXPECT_EQ(mixed["items"][0]["summary"], "s");

    const std::string not_feeds[] = {
        "<feed><title>no namespace</title></feed>",
        "<feed xmlns=\"http://purl.org/atom/ns#\"><title>Atom 0.3</title></feed>",
        "<a:feed xmlns:b=\"" + ATOM_NS + "\"/>",
        // RSS 1.0: the channel is in the RSS 1.0 namespace.
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
        "xmlns=\"http://purl.org/rss/1.0/\"><channel><title>t</title></channel></rdf:RDF>",
        "<rss><r:channel xmlns:r=\"urn:x\"/></rss>",
        "<rss><x:channel/></rss>",
        "<html><body>hello</body></html>",
    };
    for (const std::string& document : not_feeds) {
        EXPECT_EQ(failure_of(document), "not an RSS or Atom feed") << document;
    }
}

TEST(ParseFeed, RefusesADoctypeWhereverItIs) {
    const std::string doctype = "feed declares a DOCTYPE; refused";
    const std::string comment = "<!--" + std::string(3 * 1024, 'c') + "-->";
    const std::string documents[] = {
        "  \n<!doctype rss>" + rss(""),
        "<?xml version=\"1.0\"?>" + comment + "<!DOCTYPE rss>" + rss(""),
        "<?xml version=\"1.0\"?>" + comment + "<!DOCTYPE rss [<!ENTITY e \"x\">]>" + rss(""),
        rss("<item><title>t</title></item><!DOCTYPE inside>"),
        rss("<!-- <!EnTiTy x \"y\"> -->"),
    };
    for (const std::string& document : documents) {
        EXPECT_EQ(failure_of(document), doctype) << document.substr(0, 80);
    }
    // In UTF-16 the byte check cannot see it; the parser's doctype node still can.
    const std::string utf8 = comment + "<!DOCTYPE rss>" + rss("");
    std::string utf16 = "\xFF\xFE";
    for (char c : utf8) utf16 += {c, '\0'};
    EXPECT_EQ(failure_of(utf16), doctype);
    // Entity references the document does not declare stay as written and are read as HTML.
    const Json feed = parse_feed(rss("<item><title>caf&eacute; &lt; 3</title></item>"), SOURCE);
    EXPECT_EQ(feed["items"][0]["title"], "caf\xC3\xA9 < 3");
}

TEST(ParseFeed, RefusesWhatIsNotXml) {
    for (const std::string document : {"", "   ", "not xml", "<rss><channel>", "<a></b>"}) {
        EXPECT_TRUE(failure_of(document).starts_with("not valid XML: ")) << document;
    }
}

TEST(ParseFeed, DeepNestingNeedsNoDeepStack) {
    const std::size_t depth = 100'000;
    const std::string deep = repeat("<a>", depth) + "x" + repeat("</a>", depth);
    const std::string deep_doctype = "<!--" + std::string(3 * 1024, 'c') + "--><!DOCTYPE x [" +
                                     repeat("<![IGNORE[", depth) + repeat("]]>", depth) + "]>" +
                                     rss("");
    std::string title;
    std::string failure;
    std::string doctype_failure;
    on_small_stack([&] {
        doctype_failure = failure_of(deep_doctype);
        title = parse_feed(rss("<item><title>deep</title><description>" + deep +
                               "</description></item>"),
                           SOURCE)["items"][0]["title"];
        failure = failure_of(deep);
    });
    EXPECT_EQ(title, "deep");
    EXPECT_EQ(failure, "not an RSS or Atom feed");
    EXPECT_EQ(doctype_failure, "feed declares a DOCTYPE; refused");
}

TEST(ParseFeed, HugeTextIsCutNotCopiedWhole) {
    const std::string huge = repeat("&lt;p&gt;big &amp;amp; bigger&lt;/p&gt; ", 50'000);
    const Json feed =
        parse_feed(rss("<item><title>" + huge + "</title><description>" + huge +
                       "</description><link>https://x/" + std::string(100'000, 'y') +
                       "</link></item>"),
                   SOURCE);
    EXPECT_TRUE(feed["items"][0]["summary"].get<std::string>().starts_with(
        "big & bigger big & bigger "));
    EXPECT_EQ(utf8_length(feed["items"][0]["summary"].get<std::string>()), 400u);
    EXPECT_EQ(feed["items"][0]["link"].get<std::string>().size(), 100'000u + 10);
}

}  // namespace
}  // namespace calvadi::feeds
