// The signed alert service stand-in against the real verification chain, over loopback http and
// https: what the receivers' tests build on must itself be right.
#include "support/signed_alert_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "alerts/feed_document.h"
#include "alerts/signature_chain.h"
#include "base/http_client.h"
#include "support/test_support.h"

namespace calvadi::testing {
namespace {

using alerts::Keyring;
using alerts::SeqGuard;
using alerts::VerificationError;

// 4 << 20 is 4194304 bytes, the size the bomb and oversized bodies are checked to exceed.
constexpr std::size_t FEED_LIMIT = std::size_t{4} << 20;

// Passes the service's CA file so https requests can check the loopback server's certificate, and
// bounds each request at ten seconds.
http::Response get(const SignedAlertService& service, const std::string& path,
                   std::vector<http::Header> headers = {}) {
    http::Request request{.url = service.base_url() + path, .headers = std::move(headers)};
    request.ca_file = service.ca_file();
    request.timeout = std::chrono::seconds(10);
    return http::perform(request);
}

// The stream's bytes until `enough` says so (or ten seconds pass), and how the transfer ended.
struct StreamRead {
    std::string text;
    http::Response response;
};

// on_body appends each chunk and returns false once enough accepts the text so far. The client
// then ends the transfer, as the cancelled flag later shows.
template <typename Enough>
StreamRead read_stream(const SignedAlertService& service, const std::string& query,
                       std::vector<http::Header> headers, Enough enough) {
    StreamRead read;
    http::Request request{.url = service.base_url() + "/stream?" + query,
                          .headers = std::move(headers)};
    request.ca_file = service.ca_file();
    request.timeout = std::chrono::seconds(10);
    request.on_body = [&](std::string_view chunk) {
        read.text += chunk;
        return !enough(read.text);
    };
    read.response = http::perform(request);
    return read;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    // The search resumes one past each match, so overlapping matches count: "\n\n\n" holds two.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The values of the stream's data lines, in order.
std::vector<std::string> data_lines(const std::string& text) {
    std::vector<std::string> values;
    std::size_t start = 0;
    // Only lines ended by a newline are read, so a trailing partial line, such as one cut off by
    // the server, is never returned.
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        if (line.starts_with("data: ")) values.push_back(line.substr(6));
        start = end + 1;
    }
    return values;
}

// The text of every cv:signed element, in document order, with cv bound as the service binds it.
std::vector<std::string> signed_items(const std::string& feed) {
    pugi::xml_document document;
    // Throws when the feed does not parse, so the callers' item counts always come from a whole
    // document.
    if (!document.load_buffer(feed.data(), feed.size())) throw std::runtime_error("feed not XML");
    const pugi::xml_node rss = document.child("rss");
    // The service binds the cv prefix on the rss element, and the items are found by the literal
    // "cv:signed" name, so the prefix itself must match.
    EXPECT_EQ(rss.attribute("xmlns:cv").value(), alerts::CV_NS);
    std::vector<std::string> items;
    for (const auto& item : rss.child("channel").children("item")) {
        items.emplace_back(item.child("cv:signed").text().as_string());
    }
    return items;
}

std::string inflate_gzip(const std::string& compressed) {
    z_stream stream{};
    // A windowBits of 15 + 16 accepts only a gzip wrapper, not raw or zlib deflate data.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    int result = Z_OK;
    // Inflates in 64 KiB chunks until the stream ends. Input that runs out first stops the loop
    // with a result other than Z_STREAM_END and throws below.
    while (result == Z_OK) {
        char chunk[65536];
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
    return out;
}

// Fetches the certificate the service serves and loads it against the service's root key, so every
// check uses what the service is currently publishing.
Keyring keyring_from(const SignedAlertService& service) {
    const auto certificate = get(service, "/certificate");
    Keyring keyring;
    keyring.add(alerts::load_certificate(certificate.body, service.root_public_hex()));
    return keyring;
}

TEST(SignedAlertService, FeedAndStreamEventsVerifyOverHttps) {
    SignedAlertService service({.https = true});
    // Sequence numbers are counted across regions: US gets 1, 2 and 4, and US-CA gets 3.
    const auto first = service.publish("US");
    // An override with a null value removes the field from the event.
    service.publish("US", {{"severity", "Extreme"}, {"instruction", nullptr}});
    service.publish("US-CA");  // another region: on neither the US feed nor the US stream
    service.publish("US");
    const Keyring keyring = keyring_from(service);
    // now is read once, so every event is checked against the same instant.
    const double now = alerts::now_seconds();

    const auto feed = get(service, "/feed/US.xml");
    ASSERT_TRUE(feed.ok()) << feed.error;
    std::vector<std::int64_t> listed;
    for (const auto& item : signed_items(feed.body)) {
        listed.push_back(alerts::verify_event(item, keyring, now)["seq"].get<std::int64_t>());
    }
    // The US-CA event, seq 3, is absent from the US feed.
    EXPECT_EQ(listed, (std::vector<std::int64_t>{4, 2, 1}));  // newest first

    SeqGuard guard;
    const auto stream = read_stream(service, "region=US", {}, [](const std::string& text) {
        // Each event ends with a blank line, so three blank lines mean all three US events have
        // arrived.
        return count_of(text, "\n\n") >= 3;
    });
    std::vector<alerts::Json> records;
    for (const auto& data : data_lines(stream.text)) {
        // One guard runs across the whole stream, so the events must arrive in rising order: 1, 2
        // and 4 pass, and the mark ends at 4.
        records.push_back(alerts::verify_event(data, keyring, now, &guard));
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(guard.mark(), 4);
    // Built from the first CAP sample: its event, vocabularies and polygon, the region given.
    EXPECT_EQ(records[0]["event"], "SEVERE THUNDERSTORM");
    EXPECT_EQ(records[0]["region_channel"], "US");
    EXPECT_EQ(records[0]["_key_id"], first.key_id);
    EXPECT_EQ(records[0]["area"]["polygon"].size(), 5u);
    EXPECT_TRUE(alerts::is_active(records[0], now));
    // The overrides: a field set, a field removed.
    EXPECT_EQ(records[1]["severity"], "Extreme");
    EXPECT_FALSE(records[1].contains("instruction"));

    // A plain-http twin answers too, the target of the redirect fault.
    http::Request plain{.url = service.plain_url() + "/certificate"};
    EXPECT_EQ(http::perform(plain).status, 200);
}

TEST(SignedAlertService, FeedAnswers304ToItsValidatorsAndGzipWhenAsked) {
    SignedAlertService service;
    service.publish("US");
    const auto plain = get(service, "/feed/US.xml");
    const auto etag = plain.header("ETag");
    const auto last_modified = plain.header("Last-Modified");
    ASSERT_TRUE(etag && last_modified);

    // Either validator alone gets a 304, while a tag that does not match gets the full feed.
    EXPECT_EQ(get(service, "/feed/US.xml", {{"If-None-Match", *etag}}).status, 304);
    EXPECT_EQ(get(service, "/feed/US.xml", {{"If-Modified-Since", *last_modified}}).status, 304);
    EXPECT_EQ(get(service, "/feed/US.xml", {{"If-None-Match", "\"other\""}}).status, 200);

    const auto zipped = get(service, "/feed/US.xml", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(inflate_gzip(zipped.body), plain.body);
    // q=0 refuses gzip, so the feed is sent without a Content-Encoding header.
    EXPECT_FALSE(
        get(service, "/feed/US.xml", {{"Accept-Encoding", "gzip;q=0"}}).header("Content-Encoding"));

    // A new event changes the feed, so the old tag no longer matches.
    service.publish("US");
    const auto changed = get(service, "/feed/US.xml", {{"If-None-Match", *etag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("ETag"), etag);

    // The service logs each request with its path, status and headers, looked up by lower-case
    // name. Index 1 is the first conditional request.
    const auto requests = service.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("if-none-match"), etag);
    EXPECT_EQ(requests[1].status, 304);
    EXPECT_EQ(requests[1].path, "/feed/US.xml");
}

TEST(SignedAlertService, StreamResumesAfterLastEventIdAndKeepsAlive) {
    SignedAlertService service({.keepalive_interval = std::chrono::milliseconds(50)});
    for (int i = 0; i < 4; ++i) service.publish("US");
    // Resuming after id 2 replays 3 and 4. Once two events have arrived, the callback publishes 5
    // during the connection. Reading stops only after a third event and a keep-alive comment,
    // which the 50ms interval provides.
    const auto stream =
        read_stream(service, "region=US", {{"Last-Event-ID", "2"}}, [&](const std::string& text) {
            if (count_of(text, "\n\n") == 2) service.publish("US");
            return count_of(text, "\n\n") >= 3 && text.find(": keep-alive\n") != std::string::npos;
        });
    EXPECT_TRUE(stream.response.cancelled);
    std::vector<std::string> ids;
    for (std::size_t at = stream.text.find("id: "); at != std::string::npos;
         at = stream.text.find("id: ", at + 1)) {
        ids.push_back(stream.text.substr(at + 4, stream.text.find('\n', at) - at - 4));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "5"}));  // 5 published while connected

    const auto requests = service.requests();
    // A single request shows that the stream stayed on one connection throughout.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "region=US");
    EXPECT_EQ(requests[0].header("last-event-id"), "2");
    EXPECT_EQ(requests[0].status, 200);
}

// Each signing fault breaks exactly the link of the chain it claims to, and only while on.
TEST(SignedAlertService, SigningFaultsFailVerificationWithTheirOwnMessage) {
    struct Case {
        Fault fault;
        std::string message;
    };
    // Each fault names the link it breaks. The certificate cases show in the served certificate,
    // and the key cases show as an id or key the keyring does not hold.
    const std::vector<Case> cases = {
        {Fault::bad_signature, "event: signature does not verify"},
        {Fault::uncertified_key, "event: signature does not verify"},
        {Fault::foreign_root, "certificate: not signed by the trust root"},
        {Fault::expired_delegation, "event: certificate for 'key-1' has expired"},
        {Fault::rotated_delegation, "event: unknown signing key 'key-2'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(fault_name(c.fault)));
        SignedAlertService service;
        service.set_fault(c.fault, true);
        service.publish("US");
        const auto verify_feed = [&] {
            // The certificate and the feed are fetched afresh on each call, so turning the fault
            // off takes effect on the next call.
            const Keyring keyring = keyring_from(service);
            const auto items = signed_items(get(service, "/feed/US.xml").body);
            alerts::verify_event(items.at(0), keyring, alerts::now_seconds());
        };
        try {
            verify_feed();
            ADD_FAILURE() << "verified";
        } catch (const VerificationError& error) {
            // Only part of the message must match, so extra detail in the error is allowed.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // The event was published once, while the fault was on. Verifying without publishing again
        // shows that the fault shapes what is served, not what was stored.
        service.set_fault(c.fault, false);
        EXPECT_NO_THROW(verify_feed());
    }
}

TEST(SignedAlertService, ArmedFaultShapesOnlyTheNextResponses) {
    SignedAlertService service;
    // Arms the fault for the next two responses on any path. After that it turns itself off.
    service.set_fault_for(Fault::status_500, 2);
    EXPECT_EQ(get(service, "/certificate").status, 500);
    EXPECT_EQ(get(service, "/feed/US.xml").status, 500);
    EXPECT_EQ(get(service, "/feed/US.xml").status, 200);
    EXPECT_FALSE(service.fault_on(Fault::status_500));
}

TEST(SignedAlertService, HostileFeedBodies) {
    SignedAlertService service;
    service.publish("US");

    service.set_fault_for(Fault::gzip_bomb, 1);
    // Each armed fault here covers one response, so it affects only the request right after it.
    const auto bomb = get(service, "/feed/US.xml", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(bomb.header("Content-Encoding"), "gzip");
    // The body stays under 64 KiB when compressed but inflates past FEED_LIMIT.
    EXPECT_LT(bomb.body.size(), std::size_t{64} << 10);
    EXPECT_GT(inflate_gzip(bomb.body).size(), FEED_LIMIT);

    service.set_fault_for(Fault::oversized_body, 1);
    EXPECT_GT(get(service, "/feed/US.xml", {{"Accept-Encoding", "gzip"}}).body.size(), FEED_LIMIT);

    service.set_fault_for(Fault::xxe_feed, 1);
    const auto xxe = get(service, "/feed/US.xml").body;
    // The DOCTYPE with an external entity lies within the first 2048 bytes.
    EXPECT_LT(xxe.find("<!DOCTYPE"), 2048u);
    EXPECT_NE(xxe.find("<!ENTITY xxe SYSTEM"), std::string::npos);
    EXPECT_NE(xxe.find("&xxe;"), std::string::npos);

    service.set_fault_for(Fault::doctype_after_comment, 1);
    const auto late = get(service, "/feed/US.xml").body;
    const auto doctype = late.find("<!DOCTYPE");
    // This DOCTYPE sits beyond the first 2048 bytes, behind a comment.
    EXPECT_GT(doctype, 2048u);
    EXPECT_NE(doctype, std::string::npos);

    service.set_fault_for(Fault::malformed_xml, 1);
    const auto malformed = get(service, "/feed/US.xml").body;
    pugi::xml_document document;
    EXPECT_FALSE(document.load_buffer(malformed.data(), malformed.size()));

    // Every armed fault has been used up, so the next request gets the normal one-item feed.
    EXPECT_EQ(signed_items(get(service, "/feed/US.xml").body).size(), 1u);  // all spent
}

TEST(SignedAlertService, TruncatedStreamEndsInsideAnEvent) {
    SignedAlertService service;
    service.publish("US");
    service.set_fault_for(Fault::truncated_stream, 1);
    const auto cut =
        read_stream(service, "region=US", {}, [](const std::string&) { return false; });
    EXPECT_FALSE(cut.response.ok());
    EXPECT_NE(cut.text.find("data: {"), std::string::npos);
    EXPECT_EQ(cut.text.find("\n\n"), std::string::npos);  // no event ever ended

    // The fault covered one response, so a fresh connection delivers the whole event.
    const auto whole = read_stream(service, "region=US", {}, [](const std::string& text) {
        return text.find("\n\n") != std::string::npos;
    });
    EXPECT_EQ(data_lines(whole.text).size(), 1u);
}

// The program the page tests start: address and key on its first lines, then one JSON reply per
// command line.
TEST(SignedAlertServiceProgram, PrintsItsAddressAndKeyAndFollowsCommands) {
    TempDir dir;
    const std::string commands = (dir.path() / "commands").string();
    // The FIFO carries commands to the program's standard input while the test keeps the writing
    // end.
    ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
    // The shell's redirect opens the FIFO for reading, which lets the blocking write-open below
    // return. exec then replaces the shell, so the process waited on is the program itself.
    ChildProcess program(
        {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", SIGNED_ALERT_SERVICE_BINARY, commands});
    const int to_program = open(commands.c_str(), O_WRONLY);  // once the program reads it
    ASSERT_GE(to_program, 0);
    const auto command = [&](const std::string& line) {
        const std::string sent = line + "\n";
        EXPECT_EQ(write(to_program, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        return program.read_line(std::chrono::seconds(10)).value_or("");
    };
    // The first line is the base URL and the second is the root public key in hex.
    const auto url = program.read_line(std::chrono::seconds(10));
    const auto root = program.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(url && root);
    ASSERT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;

    // Replies are compared as exact compact JSON text, one line per command.
    EXPECT_EQ(command(R"({"command": "publish", "region": "US-CA"})"),
              R"({"ok": true, "seq": 1, "key_id": "key-1"})");
    EXPECT_EQ(command(R"({"command": "fault", "name": "bad_signature", "on": true})"),
              R"({"ok": true})");
    EXPECT_EQ(command(R"({"command": "fault", "name": "no_such_fault"})"),
              R"({"ok": false, "error": "unknown fault"})");

    Keyring keyring;
    const auto certificate = http::perform({.url = *url + "/certificate"});
    keyring.add(alerts::load_certificate(certificate.body, *root));
    const auto feed = http::perform({.url = *url + "/feed/US-CA.xml"});
    const auto items = signed_items(feed.body);
    ASSERT_EQ(items.size(), 1u);
    // The fault set by command makes the served event fail verification.
    EXPECT_THROW(alerts::verify_event(items[0], keyring, alerts::now_seconds()), VerificationError);

    EXPECT_EQ(command(R"({"command": "rotate"})"), R"({"ok": true, "key_id": "key-2"})");
    EXPECT_EQ(command(R"({"command": "stop"})"), R"({"ok": true})");
    // The program exits with status 0 after "stop". The writing end is closed only after that.
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0);
    close(to_program);
}

}  // namespace
}  // namespace calvadi::testing
