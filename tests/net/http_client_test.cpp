#include "velmora/net/http_client.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::core::Json;
using velmora::net::HttpClient;
using velmora::net::HttpClientOptions;
using velmora::net::HttpStatusError;
using velmora::net::HttpTimeoutError;
using velmora::net::HttpTransportError;
using velmora::testing::CannedResponse;
using velmora::testing::HttpServerOptions;
using velmora::testing::HttpTestServer;
using velmora::testing::SeenRequest;

TEST(HttpClient, GetReturnsStatusBodyAndHeadersWhateverTheStatus) {
    HttpTestServer server;
    server.on("GET", "/quote", CannedResponse{.body = R"({"price": 101.5})", .headers = {{"X-Feed", "delayed"}}});
    server.on("GET", "/missing", CannedResponse{.status = 404, .body = "nothing here", .content_type = "text/plain"});
    HttpClient client;

    auto ok = client.get(server.url("/quote"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.json()["price"], 101.5);
    EXPECT_EQ(ok.header("x-feed"), "delayed");
    EXPECT_EQ(ok.header("Content-Type"), "application/json");

    // A status error is a value until the caller asks for it to be raised.
    auto missing = client.get(server.url("/missing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.body, "nothing here");
}

TEST(HttpClient, ErrorStatusCarriesStatusAndBodyIntoTheError) {
    HttpTestServer server;
    server.on("GET", "/orders", CannedResponse{.status = 503, .body = R"({"error": "backend warming up"})"});
    server.on("GET", "/huge-error", CannedResponse{.status = 500, .body = std::string(5000, 'x')});
    const std::string page = "oops\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\x1b[31m";
    server.on("GET", "/proxy-error", CannedResponse{.status = 502, .body = page, .content_type = "text/plain"});
    HttpClient client;

    try {
        client.get(server.url("/orders?token=s3cret&page=2")).raise_for_status();
        FAIL() << "expected HttpStatusError";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.body(), R"({"error": "backend warming up"})");
        const std::string what = e.what();
        EXPECT_NE(what.find("HTTP 503 for GET"), std::string::npos) << what;
        EXPECT_NE(what.find("backend warming up"), std::string::npos) << what;
        // The URL is shown with its credentials masked.
        EXPECT_NE(what.find("token=***&page=2"), std::string::npos) << what;
        EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    }
    EXPECT_THROW(client.get_json(server.url("/orders")), HttpStatusError);

    // A long error page is cut short in the message, kept whole in body().
    try {
        client.get(server.url("/huge-error")).raise_for_status();
        FAIL() << "expected HttpStatusError";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.body().size(), 5000u);
        EXPECT_LT(std::string(e.what()).size(), 1200u);
    }

    // Callers print the message: the page's control characters show as
    // escapes there, so it cannot forge a line; body() keeps it as it came.
    try {
        client.get(server.url("/proxy-error")).raise_for_status();
        FAIL() << "expected HttpStatusError";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.body(), page);
        EXPECT_EQ(std::string(e.what()),
                  "HTTP 502 for GET " + server.url("/proxy-error") +
                      ": oops\\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\\x1b[31m");
    }
}

// True when `text` shows 4 or more characters of `secret` in a row.
bool shows_part_of(std::string_view text, std::string_view secret) {
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
        if (text.find(secret.substr(i, 4)) != std::string_view::npos) return true;
    return false;
}

// A peer may echo what the request carried (a page naming the token it
// refused). Whether the token went as a header, after an authorization
// scheme or in the query, and wherever the echo falls, around the cut of the
// message included, no part of it shows: not in the message, not in
// body(), not in the parser's message for an answer that is not JSON, not
// in a refused redirect's target.
TEST(HttpClient, CredentialsItSentAreMaskedInWhateverQuotesThePeer) {
    const std::string token = "tok en/+&1-sandbox";
    // The forms a peer may write it in: as sent, as a URL or a form would
    // carry it (every escape upper- or lower-case, a space as "%20" or "+",
    // or only some characters escaped: an encoder that keeps "/"), as a JSON
    // string would ("\u0026" for "&", "\/" for "/"), or a mixture.
    const auto encoded = [&](const char* digits, bool plus, std::string_view keep, const char* escape = "%") {
        std::string out;
        for (const char c : token) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || keep.find(c) != std::string_view::npos) {
                out += c;
            } else if (plus && c == ' ') {
                out += '+';
            } else {
                out += escape;
                out += digits[static_cast<unsigned char>(c) >> 4];
                out += digits[c & 0xF];
            }
        }
        return out;
    };
    const std::vector<std::string> forms = {token,
                                            encoded("0123456789ABCDEF", false, ""),
                                            encoded("0123456789ABCDEF", true, ""),
                                            encoded("0123456789abcdef", true, ""),
                                            encoded("0123456789ABCDEF", false, "/"),
                                            encoded("0123456789ABCDEF", true, "/"),
                                            encoded("0123456789abcdef", false, " +", "\\u00"),
                                            "tok%20en\\/+\\u00261-sandbox"};
    HttpTestServer server;
    // The answer repeats the token at the offset the query names, in the
    // form it names.
    const auto echo = [&](const SeenRequest& r) {
        const std::size_t at = std::stoul(r.target.substr(r.target.find("at=") + 3));
        const std::size_t form = std::stoul(r.target.substr(r.target.find("form=") + 5));
        return CannedResponse{.status = r.target.starts_with("/refused") ? 401u : 200u,
                              .body = std::string(at, 'x') + forms.at(form) + std::string(40, 'y'),
                              .content_type = "text/plain"};
    };
    server.on("GET", "/refused", echo);
    server.on("GET", "/garbled", echo);
    const std::string key = "sandbox-key-0042";
    server.on("GET", "/moved",
              CannedResponse{.status = 302, .headers = {{"Location", server.url_for_host("localhost", "/login/" + key)}}});
    HttpClient client;

    const struct {
        std::string query;
        velmora::net::Headers headers;
    } carriers[] = {
        {"", {{"X-Velmora-Token", token}}},
        {"", {{"Authorization", "Bearer " + token}}},
        {"&token=" + velmora::net::encode_query_value(token), {}},
        // A form-encoded query, read by the peer with "+" as a space.
        {"&token=tok+en%2F%2B%261-sandbox", {}},
    };
    for (const auto& c : carriers) {
        for (std::size_t form = 0; form < forms.size(); ++form) {
            for (std::size_t at = 980; at <= 1010; ++at) {
                const std::string query = "?form=" + std::to_string(form) + "&at=" + std::to_string(at) + c.query;
                try {
                    client.get(server.url("/refused" + query), c.headers).raise_for_status();
                    ADD_FAILURE() << "expected HttpStatusError";
                } catch (const HttpStatusError& e) {
                    EXPECT_FALSE(shows_part_of(e.what(), token)) << query << ": " << e.what();
                    EXPECT_FALSE(shows_part_of(e.what(), forms[form])) << query << ": " << e.what();
                    EXPECT_EQ(e.body(), std::string(at, 'x') + "***" + std::string(40, 'y')) << query;
                }
            }
        }
        try {
            (void)client.get(server.url("/garbled?form=0&at=995" + c.query), c.headers).json();
            ADD_FAILURE() << "expected ValueError";
        } catch (const velmora::core::ValueError& e) {
            EXPECT_FALSE(shows_part_of(e.what(), token)) << e.what();
            EXPECT_NE(std::string(e.what()).find("invalid JSON"), std::string::npos) << e.what();
        }
    }
    try {
        client.get(server.url("/moved"), {{"X-Api-Key", key}});
        ADD_FAILURE() << "expected HttpTransportError";
    } catch (const HttpTransportError& e) {
        EXPECT_FALSE(shows_part_of(e.what(), key)) << e.what();
        EXPECT_NE(std::string(e.what()).find("/login/*** refused"), std::string::npos) << e.what();
    }
}

// Every way a JSON string or a URL may write a credential, alone or mixed,
// is masked where it stands, exactly; what only looks like an escape, and
// text that holds no credential, is left as it is.
TEST(Credentials, AreMaskedInEveryEscapeAPeerMayWrite) {
    const struct {
        std::string secret, text, masked;
    } cases[] = {
        {"a&b+c", R"(x a\u0026b\u002Bc y)", "x *** y"},
        {"line1\nline2", R"({"key": "line1\nline2"})", R"({"key": "***"})"},
        {"k\xf0\x9f\x98\x80z", R"("k\ud83d\ude00z")", R"("***")"},
        {"s/k=1", R"(s\/k%3D1 and s%2Fk\u003d1)", "*** and ***"},
        {"a b+c", "q=a+b%2Bc&r=a%20b+c", "q=***&r=***"},
        {"abc", R"(\\abc \u0041bc %61bc)", R"(\\*** \u0041bc ***)"},
        {"tok", R"(50% off, \q, \u12, %zz, \ud83d alone)", R"(50% off, \q, \u12, %zz, \ud83d alone)"},
        // A credential that is no whole UTF-8 text (a percent-decoded query
        // value) may begin or end inside the bytes of one escape: the escape
        // is masked whole, never cut.
        {"\xa9xyz", R"(a \u00a9xyz b)", "a *** b"},
        {"xyz\xf0\x9f", R"(a xyz\ud83d\ude00 b)", "a *** b"},
    };
    for (const auto& c : cases) {
        velmora::net::Credentials credentials;
        credentials.add(c.secret);
        EXPECT_EQ(credentials.mask(c.text), c.masked) << c.text;
    }
    // A query credential sent form-encoded, echoed as a form reads it.
    EXPECT_EQ(velmora::net::Credentials("https://h/x?token=ab+cd", {}).mask("token ab cd refused"),
              "token *** refused");
}

TEST(HttpClient, PostJsonSendsBodyContentTypeAndHeaders) {
    HttpTestServer server;
    server.on("POST", "/executions", [](const SeenRequest& request) {
        return CannedResponse{.status = 201, .body = request.body};
    });
    HttpClient client({.default_headers = {{"X-Client", "velmora-test"}}});

    const Json order = {{"symbol", "OGDC"}, {"qty", 100}, {"price", 123.45}};
    auto response = client.post_json(server.url("/executions"), order, {{"Authorization", "Bearer abc"}});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.json(), order);

    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Authorization"), "Bearer abc");
    EXPECT_EQ(seen.header("X-Client"), "velmora-test");

    // JSON without a strict form is refused before anything is sent.
    EXPECT_THROW(client.post_json(server.url("/executions"), Json{{"price", std::nan("")}}),
                 velmora::core::ValueError);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, HeadersThatCouldSmuggleALineAreRefused) {
    HttpTestServer server;
    HttpClient client;
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"X-Ok", "a\r\nX-Injected: 1"}, {"X-Ok", std::string("a\0b", 3)}, {"Bad Name", "v"}, {"", "v"}}) {
        EXPECT_THROW(client.get(server.url("/"), {header}), velmora::core::ValueError) << header.first;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, SlowAnswerRaisesTimeoutWithinTheClientsLimit) {
    HttpTestServer server;
    server.on("GET", "/slow", CannedResponse{.body = "{}", .delay = 3s});
    HttpClient client({.timeout = 200ms});

    const auto start = std::chrono::steady_clock::now();
    try {
        client.get(server.url("/slow"));
        FAIL() << "expected HttpTimeoutError";
    } catch (const HttpTimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out after 200 ms"), std::string::npos) << e.what();
        EXPECT_EQ(e.status(), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, FollowsRedirectsWithinLimitsAndOnlyToWebSchemes) {
    HttpTestServer server;
    server.on("GET", "/old", CannedResponse{.status = 302, .headers = {{"Location", "/new"}}});
    server.on("GET", "/new", CannedResponse{.body = R"({"moved": true})"});
    server.on("GET", "/loop", CannedResponse{.status = 302, .headers = {{"Location", "/loop"}}});
    server.on("GET", "/to-file", CannedResponse{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});

    HttpClient client({.max_redirects = 3});
    auto response = client.get(server.url("/old"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["moved"], true);
    EXPECT_EQ(response.url, server.url("/new"));
    EXPECT_EQ(response.header("Location"), std::nullopt);  // headers of the final answer only

    EXPECT_THROW(client.get(server.url("/loop")), HttpTransportError);
    EXPECT_EQ(server.count("/loop"), 4u);  // the first request and three redirects
    EXPECT_THROW(client.get(server.url("/to-file")), HttpTransportError);

    HttpClient no_follow({.follow_redirects = false});
    EXPECT_EQ(no_follow.get(server.url("/old")).status, 302);
}

// A redirect to another origin (here: another port) must not carry what the
// caller meant for the first one.
struct CrossOriginCase {
    const char* name;
    const char* method;
    unsigned status;
    velmora::net::Headers headers;
    std::optional<std::string> body;
    bool followed;           // false: refused with HttpTransportError, the other origin sees nothing
    const char* seen_method;  // when followed: the method the other origin saw
};

void PrintTo(const CrossOriginCase& c, std::ostream* os) { *os << c.name; }

class CrossOriginRedirect : public ::testing::TestWithParam<CrossOriginCase> {};

TEST_P(CrossOriginRedirect, CarriesNoCredentialsBodyOrCallerHeaders) {
    const CrossOriginCase& c = GetParam();
    HttpTestServer first;
    HttpTestServer other;
    first.on(c.method, "/start", CannedResponse{.status = c.status, .headers = {{"Location", other.url("/land")}}});
    for (const char* method : {"GET", "POST", "PUT"}) other.on(method, "/land", CannedResponse{.body = "{}"});

    HttpClient client({.timeout = 5s, .default_headers = {{"X-Client", "velmora-test"}}});
    if (!c.followed) {
        try {
            client.request(c.method, first.url("/start"), c.headers, c.body);
            FAIL() << "expected the redirect to be refused";
        } catch (const HttpTransportError& e) {
            EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
            for (const auto& [name, value] : c.headers)
                EXPECT_EQ(std::string(e.what()).find(value), std::string::npos) << e.what();
        }
        EXPECT_TRUE(other.requests().empty());
        return;
    }
    const auto response = client.request(c.method, first.url("/start"), c.headers, c.body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.url, other.url("/land"));
    ASSERT_EQ(other.requests().size(), 1u);
    const SeenRequest seen = other.requests().front();
    EXPECT_EQ(seen.method, c.seen_method);
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.header("Content-Type"), "");
    EXPECT_EQ(seen.header("X-Client"), "");
    EXPECT_EQ(seen.header("X-Trace"), "");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("User-Agent"), "velmora/0.1");
}

const velmora::net::Headers kPlain = {{"Accept", "application/json"}, {"X-Trace", "t-1"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossOriginRedirect,
    ::testing::Values(
        CrossOriginCase{"GetDropsCallerHeaders", "GET", 302, kPlain, std::nullopt, true, "GET"},
        CrossOriginCase{"PostSeeOtherBecomesBodylessGet", "POST", 303,
                        {{"Accept", "application/json"}, {"X-Trace", "t-1"}, {"Content-Type", "application/json"}},
                        R"({"qty": 100})", true, "GET"},
        CrossOriginCase{"PostFoundBecomesBodylessGet", "POST", 302, kPlain, "x=1", true, "GET"},
        CrossOriginCase{"ApiKeyRefused", "GET", 302, {{"X-Api-Key", "k-secret-1"}}, std::nullopt, false, ""},
        CrossOriginCase{"BearerRefused", "GET", 301, {{"Authorization", "Bearer t-secret-2"}}, std::nullopt, false,
                        ""},
        CrossOriginCase{"TokenHeaderRefused", "GET", 308, {{"X-Bot-Token", "t-secret-3"}}, std::nullopt, false, ""},
        CrossOriginCase{"CookieRefused", "GET", 307, {{"Cookie", "sid=s-secret-4"}}, std::nullopt, false, ""},
        CrossOriginCase{"TemporaryRedirectOfPostBodyRefused", "POST", 307, kPlain, R"({"qty": 100})", false, ""},
        CrossOriginCase{"PermanentRedirectOfPutBodyRefused", "PUT", 308, kPlain, "payload", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, SameOriginRedirectKeepsHeadersAndRepeatsTheBody) {
    HttpTestServer server;
    server.on("POST", "/start", CannedResponse{.status = 307, .headers = {{"Location", "/land"}}});
    server.on("POST", "/land", CannedResponse{.body = "{}"});
    HttpClient client({.timeout = 5s});
    const auto response = client.post_json(server.url("/start"), Json{{"qty", 100}}, {{"X-Api-Key", "k-1"}});
    EXPECT_EQ(response.status, 200);
    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.target, "/land");
    EXPECT_EQ(seen.body, R"({"qty": 100})");
    EXPECT_EQ(seen.header("X-Api-Key"), "k-1");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
}

TEST(HttpClient, CredentialsInTheUrlDoNotFollowARedirectElsewhere) {
    HttpTestServer first;
    HttpTestServer other;
    first.on("GET", "/start", CannedResponse{.status = 302, .headers = {{"Location", other.url("/land")}}});
    other.on("GET", "/land", CannedResponse{.body = "{}"});
    HttpClient client({.timeout = 5s});
    const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(first.port()) + "/start";
    EXPECT_THROW(client.get(url), HttpTransportError);
    EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, HttpsToHttpRedirectIsAlwaysRefused) {
    HttpTestServer secure(HttpServerOptions{.tls = true, .cert_hosts = {"localhost"}});
    HttpTestServer plain;
    // Same host, no headers, no body: the downgrade alone is refused, also
    // when the chain reaches it through an allowed hop.
    secure.on("GET", "/down", CannedResponse{.status = 302, .headers = {{"Location", plain.url_for_host("localhost", "/land")}}});
    secure.on("GET", "/hop", CannedResponse{.status = 301, .headers = {{"Location", "/down"}}});
    plain.on("GET", "/land", CannedResponse{.body = "{}"});
    HttpClient client({.timeout = 5s, .ca_file = secure.ca_file().string()});
    for (const char* path : {"/down", "/hop"}) {
        try {
            client.get(secure.url_for_host("localhost", path));
            FAIL() << path;
        } catch (const HttpTransportError& e) {
            EXPECT_NE(std::string(e.what()).find("downgrade"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpResponse, JsonOfANumberNoDoubleHoldsIsAValueError) {
    velmora::net::HttpResponse response;
    response.body = R"({"price": 1e400})";
    EXPECT_THROW(response.json(), velmora::core::ValueError);
}

TEST(HttpClient, TlsVerifiesPeerAndHostName) {
    HttpTestServer server(HttpServerOptions{.tls = true, .cert_hosts = {"localhost"}});
    server.on("GET", "/secure", CannedResponse{.body = R"({"ok": true})"});

    // Trusting the server's own certificate, the right host name works.
    HttpClient trusting({.timeout = 5s, .ca_file = server.ca_file().string()});
    EXPECT_EQ(trusting.get(server.url_for_host("localhost", "/secure")).status, 200);

    // A self-signed certificate that is not trusted is refused...
    HttpClient system_trust({.timeout = 5s});
    try {
        system_trust.get(server.url_for_host("localhost", "/secure"));
        FAIL() << "expected HttpTransportError";
    } catch (const HttpTransportError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    // ...and so is a trusted certificate that does not name the host.
    EXPECT_THROW(trusting.get(server.url_for_host("127.0.0.1", "/secure")), HttpTransportError);
    EXPECT_EQ(server.count("/secure"), 1u);
}

TEST(HttpClient, RefusedConnectionAndOversizedBodyAreTransportErrors) {
    std::string closed_url;
    {
        HttpTestServer gone;
        closed_url = gone.url("/x");
    }
    HttpClient client({.timeout = 2s});
    EXPECT_THROW(client.get(closed_url), HttpTransportError);

    HttpTestServer server;
    server.on("GET", "/big", CannedResponse{.body = std::string(10'000, 'a')});
    HttpClient small({.max_body_bytes = 1000});
    try {
        small.get(server.url("/big"));
        FAIL() << "expected HttpTransportError";
    } catch (const HttpTransportError& e) {
        EXPECT_NE(std::string(e.what()).find("exceeds 1000 bytes"), std::string::npos) << e.what();
    }
}

TEST(HttpUrl, RedactionAndEncoding) {
    using velmora::net::encode_path_segment;
    using velmora::net::encode_query_value;
    using velmora::net::redact_url;
    EXPECT_EQ(redact_url("https://user:pw@api.example.test/v1/x?api_key=abc&symbol=OGDC#frag"),
              "https://api.example.test/v1/x?api_key=***&symbol=OGDC#frag");
    EXPECT_EQ(redact_url("http://127.0.0.1:8080/a?Token=t&access_token=u&flag"),
              "http://127.0.0.1:8080/a?Token=***&access_token=***&flag");
    EXPECT_EQ(redact_url("http://h/plain"), "http://h/plain");

    EXPECT_EQ(encode_path_segment("OGDC"), "OGDC");
    EXPECT_EQ(encode_path_segment("BRK.B"), "BRK.B");
    EXPECT_EQ(encode_path_segment("../admin"), "..%2Fadmin");
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(encode_path_segment("A B?x#y"), "A%20B%3Fx%23y");
    EXPECT_EQ(encode_query_value("a&b=c d"), "a%26b%3Dc%20d");
}

}  // namespace
