// Unit tables of the device client's pieces: connection strings, the shared access signature,
// URL and property encoding, Base64, messages, back-off, the packet trace, and the topics of
// methods, twins and cloud-to-device messages.
#include "backoff.h"
#include "connection_string.h"
#include "device_topics.h"
#include "iothub_client_options.h"
#include "iothub_device_client_ll.h"
#include "iothub_message.h"
#include "azure_c_shared_utility/map.h"
#include "iothubtransportmqtt.h"
#include "message.h"
#include "trace.h"
#include "hubcodec/base64.h"
#include "hubcodec/hex.h"
#include "hubcodec/percent.h"
#include "hubcodec/property_list.h"
#include "hubcodec/sas.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#endif

#include <array>
#include <cctype>
#include <tuple>
#include <cstdio>
#include <functional>
#include <vector>
#include <memory>
#include <random>
#include <string>
#include <variant>

#include "local_hub.h"
#include "table.h"

using namespace hubclient;
using namespace hubcodec;

namespace {

// ---- connection strings ----

struct ParseCase : harness::Row {
  // Borrowed pointer: the rows take it with c_str() from the namespace strings below or from a
  // literal, so it stays valid as long as the tests run. The c_str() of a temporary would dangle
  // by the time the test reads it.
  const char* text;  // null: no string at all
  bool good;
  std::string host, device, key;
  // A row with good set leaves this empty, and the test then does not look at it. A refusal row
  // must fill it in, since an empty piece is found in any reason and would check nothing.
  std::string reason_part;  // for refusals: a piece of the reason
};

// It is 44 characters in 11 groups of four with one '=' at the end, so 11 * 3 - 1 = 32 bytes. It
// must stay above the strings built from it, because the constants of one source file are
// initialised in the order they are written. Its first characters are also what the leak checks
// search for.
const std::string key32 = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=";  // 32 bytes

// Carries no state of its own. It only gives the rows a suite name, and each row becomes one test
// named through harness::RowName.
class ConnectionStringTable : public testing::TestWithParam<ParseCase> {};

// The parser answers with a variant: the settings when the string is accepted, or a reason as text
// when it is refused. A refusal is checked twice, once for saying what is wrong and once for
// repeating nothing from the input.
TEST_P(ConnectionStringTable, ParsesOrRefusesWithoutShowingTheKey) {
  const ParseCase& c = GetParam();
  auto result = parse_connection_string(c.text);
  if (c.good) {
    // The text after << is evaluated only when the assertion fails, so std::get<std::string> does
    // not throw on a good result. ASSERT rather than EXPECT matters here, because the next line
    // would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<ConnectionSettings>(result)) << std::get<std::string>(result);
    const auto& s = std::get<ConnectionSettings>(result);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.device_id, c.device);
    // The key is compared in its Base64 form: the settings hold the text as it was given, not the
    // decoded bytes.
    EXPECT_EQ(s.key, c.key);
  } else {
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    const std::string& reason = std::get<std::string>(result);
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    // The refusal rows that contain a key use one that starts with these characters, so a reason
    // quoting the key or its beginning is caught here.
    EXPECT_EQ(reason.find("aGVsbG8"), std::string::npos) << "the reason shows the key: " << reason;
    // The search is case-sensitive. "HostName missing" passes, since HostName is the client's own
    // spelling, while the lower-case name from the keys_are_case_sensitive row would be text
    // echoed from the input.
    EXPECT_EQ(reason.find("hostname"), std::string::npos) << "the reason shows text from the string: " << reason;
  }
}

const std::string good_text = "HostName=hub.example;DeviceId=dev-1;SharedAccessKey=" + key32;
const std::string reordered = "SharedAccessKey=" + key32 + ";DeviceId=dev-1;HostName=hub.example";
// One ';' after the last pair is accepted. Compare two_trailing below, where the second one leaves
// an empty fourth pair and the string is refused.
const std::string trailing = good_text + ";";
const std::string lower_key = "hostname=hub.example;DeviceId=dev-1;SharedAccessKey=" + key32;
const std::string no_host = "DeviceId=dev-1;SharedAccessKey=" + key32;
const std::string no_device = "HostName=hub.example;SharedAccessKey=" + key32;
const std::string no_key = "HostName=hub.example;DeviceId=dev-1";
// A repeated name is refused even though both values would be valid alone. Neither the first nor
// the last one wins.
const std::string twice = good_text + ";DeviceId=dev-2";
const std::string empty_value = "HostName=;DeviceId=dev-1;SharedAccessKey=" + key32;
const std::string no_equals = "HostName=hub.example;DeviceId;SharedAccessKey=" + key32;
const std::string empty_pair = "HostName=hub.example;;DeviceId=dev-1;SharedAccessKey=" + key32;
// The '*' lies outside the Base64 alphabet, while the length of eight is a multiple of four, so
// the character alone must cause the refusal.
const std::string bad_base64 = "HostName=hub.example;DeviceId=dev-1;SharedAccessKey=aGVsbG8*";
// Seven valid characters without padding: the length alone is wrong, as when a key loses its end
// in copying.
const std::string short_base64 = "HostName=hub.example;DeviceId=dev-1;SharedAccessKey=aGVsbG8";
// '/' and '+' have a meaning in MQTT topics, a level separator and a wildcard, and the device id
// becomes a level of the topics the client uses.
const std::string wildcard_id = "HostName=hub.example;DeviceId=dev/+;SharedAccessKey=" + key32;
// The value holds an '=' of its own ("sr=x"), so a pair has to be cut at its first '='. The row
// expects the credential's name in the reason instead of the plain unsupported-key wording.
const std::string other_credential =
    "HostName=hub.example;DeviceId=dev-1;SharedAccessSignature=SharedAccessSignature sr=x";
const std::string spaced_host = "HostName=hub example;DeviceId=dev-1;SharedAccessKey=" + key32;
// The key pasted without its name: "aGVs...ISE" reads as a name, "" as its value.
const std::string nameless_key = "HostName=hub.example;DeviceId=dev-1;" + key32;
// Here the unnamed key is the first pair, so the reason must say pair 1. The position is all a
// reader gets to find the fault, because the offending text itself must not be printed.
const std::string nameless_key_first = key32 + ";HostName=hub.example;DeviceId=dev-1";
// Limits at exactly their value and one past it: a device id of 128 characters, a host name of 253.
const std::string id128(128, 'd'), id129(129, 'd'), host253(253, 'h'), host254(254, 'h');
const std::string longest_id = "HostName=hub.example;DeviceId=" + id128 + ";SharedAccessKey=" + key32;
const std::string too_long_id = "HostName=hub.example;DeviceId=" + id129 + ";SharedAccessKey=" + key32;
const std::string longest_host = "HostName=" + host253 + ";DeviceId=dev-1;SharedAccessKey=" + key32;
const std::string too_long_host = "HostName=" + host254 + ";DeviceId=dev-1;SharedAccessKey=" + key32;
// The ends of printable ASCII ('!' and '~' are taken, space and DEL are not) and '=' in a value.
const std::string edge_characters = "HostName=hub.example;DeviceId=!a=b-._:@,()*$'%;SharedAccessKey=" + key32;
// '~' is printable and needs no escape in a URL, yet the row expects a refusal: the rule for
// device ids is narrower than both.
const std::string tilde_id = "HostName=hub.example;DeviceId=a~b;SharedAccessKey=" + key32;
const std::string id_with_space = "HostName=hub.example;DeviceId=dev 1;SharedAccessKey=" + key32;
// The hex escape ends at the ';' since that is not a hex digit. Followed by a letter from a to f
// or a digit, \x would take that character in as well.
const std::string id_with_delete = "HostName=hub.example;DeviceId=dev\x7f;SharedAccessKey=" + key32;
// HostName takes a bare name. A port after it is refused and not split off, because ':' cannot be
// part of a host name.
const std::string host_with_colon = "HostName=hub.example:8883;DeviceId=dev-1;SharedAccessKey=" + key32;
const std::string two_trailing = good_text + ";;";
// The name is there but its value is empty, which gets a different reason from no_key, where the
// pair is absent.
const std::string empty_key_value = "HostName=hub.example;DeviceId=dev-1;SharedAccessKey=";
const std::string host_twice = "HostName=a;HostName=b;DeviceId=dev-1;SharedAccessKey=" + key32;
// The pair "=x" has a value and no name. It is told apart from a pair without '=' and from an
// empty pair, each of which has its own wording.
const std::string empty_name = "HostName=hub.example;=x;DeviceId=dev-1;SharedAccessKey=" + key32;

// Pairs are counted from 1 in the reasons, so in no_equals the bare "DeviceId" is pair 2, and in
// two_trailing the first empty piece is pair 4 after three good ones. The key_without_its_name row
// expects an unsupported key and not an empty value, so the name is judged before the value.
INSTANTIATE_TEST_SUITE_P(
    Hub, ConnectionStringTable,
    testing::Values(
        ParseCase{"good", good_text.c_str(), true, "hub.example", "dev-1", key32, ""},
        ParseCase{"any_order", reordered.c_str(), true, "hub.example", "dev-1", key32, ""},
        ParseCase{"trailing_semicolon", trailing.c_str(), true, "hub.example", "dev-1", key32, ""},
        ParseCase{"null", nullptr, false, "", "", "", "no connection string"},
        ParseCase{"empty", "", false, "", "", "", "empty"},
        ParseCase{"keys_are_case_sensitive", lower_key.c_str(), false, "", "", "", "pair 1 has an unsupported key"},
        ParseCase{"key_without_its_name", nameless_key.c_str(), false, "", "", "", "pair 3 has an unsupported key"},
        ParseCase{"key_without_its_name_first", nameless_key_first.c_str(), false, "", "", "", "pair 1 has"},
        ParseCase{"no_host", no_host.c_str(), false, "", "", "", "HostName missing"},
        ParseCase{"no_device", no_device.c_str(), false, "", "", "", "DeviceId missing"},
        ParseCase{"no_key", no_key.c_str(), false, "", "", "", "SharedAccessKey missing"},
        ParseCase{"key_twice", twice.c_str(), false, "", "", "", "twice"},
        ParseCase{"empty_value", empty_value.c_str(), false, "", "", "", "empty value"},
        ParseCase{"pair_without_equals", no_equals.c_str(), false, "", "", "", "pair 2 is a pair without '='"},
        ParseCase{"empty_pair", empty_pair.c_str(), false, "", "", "", "pair 2 is an empty pair"},
        ParseCase{"key_not_base64", bad_base64.c_str(), false, "", "", "", "not Base64"},
        ParseCase{"key_cut_short", short_base64.c_str(), false, "", "", "", "not Base64"},
        ParseCase{"device_id_with_topic_characters", wildcard_id.c_str(), false, "", "", "", "DeviceId"},
        ParseCase{"other_credential", other_credential.c_str(), false, "", "", "",
                  "pair 3: SharedAccessSignature is not supported"},
        ParseCase{"host_with_space", spaced_host.c_str(), false, "", "", "", "HostName"},
        ParseCase{"device_id_of_128", longest_id.c_str(), true, "hub.example", id128, key32, ""},
        ParseCase{"device_id_of_129", too_long_id.c_str(), false, "", "", "",
                  "DeviceId has characters a device id cannot have"},
        ParseCase{"host_of_253", longest_host.c_str(), true, host253, "dev-1", key32, ""},
        ParseCase{"host_of_254", too_long_host.c_str(), false, "", "", "", "HostName is not a host name"},
        ParseCase{"every_punctuation_of_the_id_rule", edge_characters.c_str(), true, "hub.example", "!a=b-._:@,()*$'%", key32, ""},
        ParseCase{"device_id_outside_the_hubs_rule", tilde_id.c_str(), false, "", "", "", "DeviceId"},
        ParseCase{"device_id_with_space", id_with_space.c_str(), false, "", "", "", "DeviceId has characters"},
        ParseCase{"device_id_with_delete", id_with_delete.c_str(), false, "", "", "", "DeviceId has characters"},
        ParseCase{"host_with_port", host_with_colon.c_str(), false, "", "", "", "HostName is not a host name"},
        ParseCase{"two_trailing_semicolons", two_trailing.c_str(), false, "", "", "", "pair 4 is an empty pair"},
        ParseCase{"empty_key_at_the_end", empty_key_value.c_str(), false, "", "", "",
                  "empty value for SharedAccessKey"},
        ParseCase{"host_given_twice", host_twice.c_str(), false, "", "", "", "key HostName given twice"},
        ParseCase{"pair_without_a_name", empty_name.c_str(), false, "", "", "", "pair 2 is a pair without a key"}),
    harness::RowName());

// Creation reports its reason on stderr, since the handle can only say null. The capture has to
// end before the checks so that the text is at hand. Nothing is destroyed, as no client was made.
TEST(HubCreate, RefusedStringGivesNullHandleAndReasonWithoutKey) {
  testing::internal::CaptureStderr();
  IOTHUB_DEVICE_CLIENT_LL_HANDLE h =
      IoTHubDeviceClient_LL_CreateFromConnectionString(bad_base64.c_str(), MQTT_Protocol);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(err.find("not Base64"), std::string::npos) << err;
  EXPECT_EQ(err.find("aGVsbG8"), std::string::npos) << err;
  // The string is good here, so the null result comes from the missing transport alone. It runs
  // after the capture, so anything it prints goes to the real stderr.
  EXPECT_EQ(IoTHubDeviceClient_LL_CreateFromConnectionString(good_text.c_str(), nullptr), nullptr);
}

TEST(HubCreate, KeyPastedWithoutItsNameIsNotPrinted) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(IoTHubDeviceClient_LL_CreateFromConnectionString(nameless_key.c_str(), MQTT_Protocol), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pair 3"), std::string::npos) << err;
  // Eight characters are enough to catch a partly shown key, such as a reason that quotes the
  // start of the name it did not know.
  EXPECT_EQ(err.find(key32.substr(0, 8)), std::string::npos) << err;
}

TEST(HubCreate, GoodStringGivesHandleWithoutNetworkWork) {
  // hub.example does not resolve here: a create that touched the network would fail or stall.
  IOTHUB_DEVICE_CLIENT_LL_HANDLE h = IoTHubDeviceClient_LL_CreateFromConnectionString(good_text.c_str(), MQTT_Protocol);
  ASSERT_NE(h, nullptr);
  // Destroying a client that never connected must work too, and a null handle is accepted and
  // ignored by the call after it.
  IoTHubDeviceClient_LL_Destroy(h);
  IoTHubDeviceClient_LL_Destroy(nullptr);
}

// ---- shared access signature, against the local hub's own script ----
// hubsim/sas-token.sh computes the signature independently (bash and the openssl command); the key
// reaches it through the environment, never a command line.

struct TokenCase : harness::Row {
  std::string host, device, key;
  long long expiry;
};

// Each row is signed twice, by the script and by make_sas_token, and the two texts must agree to
// the last character. That covers the signed text, the order of the fields and the escaping
// together.
class SasTokenTable : public testing::TestWithParam<TokenCase> {};

TEST_P(SasTokenTable, MatchesTheHubScript) {
  const TokenCase& c = GetParam();
  const std::string connection_string = "HostName=" + c.host + ";DeviceId=" + c.device + ";SharedAccessKey=" + c.key;
  // The script receives the whole connection string and the expiry. The expiry is fixed by the row
  // and not taken from the clock, which is what makes two separate runs comparable.
  const std::string expected = hubtest::script_token(connection_string, c.expiry);
  // Checks the script's own output before it serves as the yardstick: rfind from position 0 means
  // "starts with". For the plain row the text must begin "SharedAccessSignature
  // sr=localhost%2Fdevices%2Fdev1&sig=".
  ASSERT_EQ(expected.rfind("SharedAccessSignature sr=" + percent_encode(c.host + "/devices/" + c.device) + "&sig=", 0), 0u)
      << expected;
  auto token = make_sas_token(c.host, c.device, c.key, c.expiry);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, expected);
}

// The keys end in no, one and two '=' signs, so each form of Base64 padding is decoded. In
// encoded_resource the id "dev:1@x" must turn into "dev%3A1%40x". The last expiry, 4102444800, is
// above 2147483647 and would not fit a signed 32-bit number.
INSTANTIATE_TEST_SUITE_P(
    Hub, SasTokenTable,
    testing::Values(TokenCase{"plain", "localhost", "dev1", key32, 1700000000},
                    TokenCase{"encoded_resource", "my-hub.azure-devices.net", "dev:1@x", "c2VjcmV0", 2000000001},
                    TokenCase{"one_pad", "h", "d", "YWJjZA==", 1},
                    TokenCase{"longest_device_id", "localhost", std::string(128, 'i'), key32, 4102444800}),
    harness::RowName());

// The key is decoded before signing, so a key that is not Base64 gives no token at all instead of
// one signed with wrong bytes.
TEST(HubSasToken, RefusesKeyThatIsNotBase64) { EXPECT_FALSE(make_sas_token("h", "d", "not base64!", 1).has_value()); }

// The hub's side of the same token: what it reads of a password, and what it refuses.
struct ParseTokenCase : harness::Row {
  std::string password;
  bool good;
  // Rows that expect a refusal stop after good and leave these at their defaults. They are
  // compared only when a token was read.
  std::string resource = {}, signature = {};
  long long expiry = 0;
};

class SasTokenParse : public testing::TestWithParam<ParseTokenCase> {};

// The two optionals must agree first: a token where none is expected fails, and so does none where
// one is expected. The fields come back percent-decoded, so "a%2Bb%3D" in the password is compared
// as "a+b=".
TEST_P(SasTokenParse, GivesItsFieldsDecodedOrNothing) {
  const ParseTokenCase& c = GetParam();
  const std::optional<SasToken> token = parse_sas_token(c.password);
  ASSERT_EQ(token.has_value(), c.good) << c.password;
  if (token) {
    EXPECT_EQ(token->resource, c.resource);
    EXPECT_EQ(token->signature, c.signature);
    EXPECT_EQ(token->expiry, c.expiry);
  }
}

// Reading judges the form only: an expiry of 5 or 17 seconds after 1970 is accepted, so whether a
// token is still valid has to be decided elsewhere. The field skn is allowed and has no effect on
// the result, while x is refused as unknown. In made_by_the_client the optionals are dereferenced
// unchecked, which relies on the row's key being valid Base64.
INSTANTIATE_TEST_SUITE_P(
    Hub, SasTokenParse,
    testing::Values(
        ParseTokenCase{"as_made", "SharedAccessSignature sr=h%2Fdevices%2Fd&sig=a%2Bb%3D&se=17", true, "h/devices/d", "a+b=", 17},
        ParseTokenCase{"any_order_and_key_name", "SharedAccessSignature se=5&skn=x&sig=s&sr=r", true, "r", "s", 5},
        ParseTokenCase{"made_by_the_client", *make_sas_token("h", "d:1", "YWJjZA==", 9), true, "h/devices/d:1",
                       *sas_signature("YWJjZA==", "h/devices/d:1", 9), 9},
        ParseTokenCase{"no_prefix", "sr=r&sig=s&se=1", false},
        ParseTokenCase{"field_twice", "SharedAccessSignature sr=r&sr=q&sig=s&se=1", false},
        ParseTokenCase{"unknown_field", "SharedAccessSignature sr=r&sig=s&se=1&x=y", false},
        ParseTokenCase{"field_without_value", "SharedAccessSignature sr=r&sig&se=1", false},
        ParseTokenCase{"no_expiry", "SharedAccessSignature sr=r&sig=s&se=", false},
        ParseTokenCase{"expiry_not_a_number", "SharedAccessSignature sr=r&sig=s&se=1x", false},
        ParseTokenCase{"negative_expiry", "SharedAccessSignature sr=r&sig=s&se=-1", false},
        ParseTokenCase{"malformed_escape", "SharedAccessSignature sr=r%2&sig=s&se=1", false}),
    harness::RowName());

// Covers a difference in the last character, a shorter text that is a prefix of the longer one,
// and two empty texts, which count as equal.
TEST(HubSasToken, SecretsCompareByContentOnly) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "ab"));
  EXPECT_TRUE(same_secret("", ""));
}

// ---- encoding ----

struct EncodeCase : harness::Row {
  // One row serves both directions: in is encoded to out, and out must decode back to in. Hex
  // digits in out are therefore written in upper case, as the encoder writes them.
  std::string in, out;
};

class UrlEncodeTable : public testing::TestWithParam<EncodeCase> {};

TEST_P(UrlEncodeTable, KeepsUnreservedEncodesTheRest) {
  EXPECT_EQ(percent_encode(GetParam().in), GetParam().out);
  EXPECT_EQ(percent_decode(GetParam().out), GetParam().in);
}

// The neighbours are the characters just outside each range: '@' (40) and '[' (5B) around A to Z,
// '`' (60) and '{' (7B) around a to z, '/' (2F) and ':' (3A) around 0 to 9. A bound that is off by
// one leaves one of them unescaped. nibble_edges gives its length of 5, because built from a plain
// literal the string would end at the leading NUL.
INSTANTIATE_TEST_SUITE_P(Hub, UrlEncodeTable,
                         testing::Values(EncodeCase{"unreserved", "AZaz09-_.~", "AZaz09-_.~"},
                                         EncodeCase{"reserved", "a b&c=d/e?f", "a%20b%26c%3Dd%2Fe%3Ff"},
                                         EncodeCase{"percent_and_plus", "%+", "%25%2B"},
                                         EncodeCase{"high_bytes", "\xc3\xa9", "%C3%A9"}, EncodeCase{"empty", "", ""},
                                         // The neighbours of each unreserved range, and both hex digits' ends.
                                         EncodeCase{"range_neighbours", "@[`{/:", "%40%5B%60%7B%2F%3A"},
                                         EncodeCase{"nibble_edges", std::string("\0\x0f\x10\x7f\xff", 5),
                                                    "%00%0F%10%7F%FF"}),
                         harness::RowName());

struct HexCase : harness::Row {
  std::string bytes, lower, upper;
};

// Both writers are held to the same rows: hex_text, which makes a whole text, and append_hex,
// which adds one byte at a time.
class HexTable : public testing::TestWithParam<HexCase> {};

// Each digit from its own nibble (high first), at both ends of the digits and of the letters.
TEST_P(HexTable, WritesTwoDigitsPerByteInTheCaseAsked) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(GetParam().bytes.data());
  EXPECT_EQ(hex_text(bytes, GetParam().bytes.size(), HexLetters::lower), GetParam().lower);
  EXPECT_EQ(hex_text(bytes, GetParam().bytes.size(), HexLetters::upper), GetParam().upper);
  // Starts with text already in place, so an append_hex that replaced the string instead of adding
  // to it would lose the "x".
  std::string appended = "x";
  for (const char c : GetParam().bytes) append_hex(appended, static_cast<unsigned char>(c), HexLetters::upper);
  EXPECT_EQ(appended, "x" + GetParam().upper);
}

// 0x09 and 0x0a stand on either side of the step from digits to letters in the low half, 0x90 and
// 0xa0 in the high half. nibble_ends passes its length of 4 because its first byte is NUL.
INSTANTIATE_TEST_SUITE_P(Hub, HexTable,
                         testing::Values(HexCase{"empty", "", "", ""},
                                         HexCase{"nibble_ends", std::string("\0\x0f\xf0\xff", 4), "000ff0ff", "000FF0FF"},
                                         HexCase{"digit_letter_edges", "\x09\x0a\x90\xa0", "090a90a0", "090A90A0"},
                                         HexCase{"high_first", "\x12\x3b\xc4\x5d\xe6\x7f\x80", "123bc45de67f80",
                                                 "123BC45DE67F80"}),
                         harness::RowName());

struct DecodeCase : harness::Row {
  std::string in;
  // No value means the text was refused, which must stay distinct from a text that decodes to
  // nothing.
  std::optional<std::string> out;
};

class PercentDecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTable, DecodesEscapesOrRefusesMalformedOnes) { EXPECT_EQ(percent_decode(GetParam().in), GetParam().out); }

// '+' stays a plus and does not become a space, unlike in web form encoding. "ab%41" ends exactly
// at the second digit and is complete, while "ab%4" is one digit short. A malformed escape refuses
// the whole text, including the part before it.
INSTANTIATE_TEST_SUITE_P(Hub, PercentDecodeTable,
                         testing::Values(DecodeCase{"lower_case_hex", "%c3%a9", "\xc3\xa9"},
                                         DecodeCase{"plain_text_stays", "a+b c", "a+b c"},
                                         DecodeCase{"escape_at_the_end", "ab%41", "abA"},
                                         DecodeCase{"cut_escape", "ab%4", std::nullopt},
                                         DecodeCase{"lone_percent", "%", std::nullopt},
                                         DecodeCase{"not_hex", "%4G", std::nullopt}),
                         harness::RowName());

struct SplitCase : harness::Row {
  std::string text;
  // The optional keeps "a=" (an empty value) apart from "a" (no value), a difference the callers
  // of split_list rely on.
  std::vector<std::pair<std::string, std::optional<std::string>>> parts;
};

class ListSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(ListSplit, GivesEachPartsNameAndValueAsTheyStand) {
  std::vector<std::pair<std::string, std::optional<std::string>>> parts;
  // Each part is copied into strings of its own, so the result can be compared with the row as a
  // whole, including the order and the number of parts.
  for (const ListPart& part : split_list(GetParam().text)) {
    parts.emplace_back(std::string(part.name), part.value ? std::optional<std::string>(*part.value) : std::nullopt);
  }
  EXPECT_EQ(parts, GetParam().parts);
}

// There is one part more than there are '&' signs: "&a=1&" has two and gives three parts, and an
// empty text gives one part with an empty name. The value starts after the first '=', so "k=v=w"
// is k with "v=w". Escapes are left alone, which lets an encoded '&' or '=' pass through the
// split, so decoding has to come after it.
INSTANTIATE_TEST_SUITE_P(
    Hub, ListSplit,
    testing::Values(SplitCase{"pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                    SplitCase{"empty_value_and_no_value", "a=&b", {{"a", ""}, {"b", std::nullopt}}},
                    SplitCase{"value_holds_equals", "k=v=w", {{"k", "v=w"}}},
                    SplitCase{"escapes_stay", "a%3D=%26", {{"a%3D", "%26"}}},
                    SplitCase{"empty_text", "", {{"", std::nullopt}}},
                    SplitCase{"empty_parts", "&a=1&", {{"", std::nullopt}, {"a", "1"}, {"", std::nullopt}}}),
    harness::RowName());

// The first occurrence counts when a name is repeated. A name without '=' gives the same answer as
// a missing name, so a caller cannot tell those two apart.
TEST(HubProperties, ListValueIsTheFirstOfItsName) {
  EXPECT_EQ(list_value("$rid=5&$version=2", "$version"), "2");
  EXPECT_EQ(list_value("$rid=5&$rid=6", "$rid"), "5");
  EXPECT_EQ(list_value("$rid&x=1", "$rid"), std::nullopt);
  EXPECT_EQ(list_value("x=1", "$rid"), std::nullopt);
}

TEST(HubProperties, JoinsEncodedPairsInOrder) {
  EXPECT_EQ(encode_properties({}), "");
  EXPECT_EQ(encode_properties({{"property_key", "property_value"}}), "property_key=property_value");
  // The separators inside names and values are escaped, so only those between pairs stay bare: "a
  // b" becomes "a%20b" and "1&2" becomes "1%262". An empty value keeps its '=', giving "k%3D=".
  EXPECT_EQ(encode_properties({{"a b", "1&2"}, {"k=", ""}}), "a%20b=1%262&k%3D=");
}

TEST(HubBase64, RoundTripsAndRefusesMalformed) {
  for (std::string bytes :
       {std::string(""), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10", 3)}) {
    // Empty bytes cannot make the round trip, since base64_decode refuses an empty text, as the
    // list below shows. The other lengths of 1, 2 and 3 give two, one and no padding characters.
    if (bytes.empty()) continue;
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
  // Each text breaks one rule or more: length, padding in the middle or too much of it, blanks and
  // line breaks inside, and '-' and '_', which belong to the URL form of the alphabet. Nothing is
  // skipped or repaired.
  for (const char* bad : {"", "abc", "ab=c", "a===", "ab c", "ab\ncd==", "====", "ab-_"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

// ---- messages ----

struct PropertyCase : harness::Row {
  // Key and value are plain pointers, so that a row can pass null, which a std::string could not
  // hold.
  const char* key;
  const char* value;
  IOTHUB_MESSAGE_RESULT result;
};

class SetPropertyTable : public testing::TestWithParam<PropertyCase> {};

TEST_P(SetPropertyTable, AcceptsOnlyPrintableAsciiAndNonEmptyKeys) {
  const PropertyCase& c = GetParam();
  IOTHUB_MESSAGE_HANDLE m = IoTHubMessage_CreateFromString("body");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(IoTHubMessage_SetProperty(m, c.key, c.value), c.result);
  // Looks inside the message because the result code alone does not show whether a refused pair
  // was stored. Each row sets one property on a fresh message, so the count is 1 or 0.
  EXPECT_EQ(m->properties.pairs.size(), c.result == IOTHUB_MESSAGE_OK ? 1u : 0u);
  IoTHubMessage_Destroy(m);
}

// The accepted range runs from space to '~' (7E): both ends appear in spaces_and_symbols, and 7F
// just past it is refused. An empty value is allowed while an empty key is not.
INSTANTIATE_TEST_SUITE_P(Hub, SetPropertyTable,
                         testing::Values(PropertyCase{"plain", "property_key", "property_value", IOTHUB_MESSAGE_OK},
                                         PropertyCase{"spaces_and_symbols", "a b", "x&y=z~", IOTHUB_MESSAGE_OK},
                                         PropertyCase{"empty_value", "k", "", IOTHUB_MESSAGE_OK},
                                         PropertyCase{"empty_key", "", "v", IOTHUB_MESSAGE_INVALID_ARG},
                                         PropertyCase{"null_key", nullptr, "v", IOTHUB_MESSAGE_INVALID_ARG},
                                         PropertyCase{"null_value", "k", nullptr, IOTHUB_MESSAGE_INVALID_ARG},
                                         PropertyCase{"control_in_key", "k\n", "v", IOTHUB_MESSAGE_INVALID_ARG},
                                         PropertyCase{"non_ascii_value", "k", "caf\xc3\xa9",
                                                      IOTHUB_MESSAGE_INVALID_ARG},
                                         PropertyCase{"delete_char", "k", "\x7f", IOTHUB_MESSAGE_INVALID_ARG}),
                         harness::RowName());

TEST(HubMessage, CopiesTextReplacesKeysAndToleratesNull) {
  char text[] = "Hello";
  IOTHUB_MESSAGE_HANDLE m = IoTHubMessage_CreateFromString(text);
  ASSERT_NE(m, nullptr);
  // Changes the caller's buffer after creation. Had the message kept the pointer, its body would
  // now read "Jello".
  text[0] = 'J';
  EXPECT_EQ(m->body, "Hello");
  EXPECT_EQ(IoTHubMessage_SetProperty(m, "a", "1"), IOTHUB_MESSAGE_OK);
  EXPECT_EQ(IoTHubMessage_SetProperty(m, "b", "2"), IOTHUB_MESSAGE_OK);
  EXPECT_EQ(IoTHubMessage_SetProperty(m, "a", "3"), IOTHUB_MESSAGE_OK);
  // Setting "a" again changes its value where it stands. Were the pair removed and added at the
  // end, the result would be "b=2&a=3".
  EXPECT_EQ(encode_properties(m->properties.pairs), "a=3&b=2");
  EXPECT_EQ(IoTHubMessage_SetProperty(nullptr, "a", "1"), IOTHUB_MESSAGE_INVALID_ARG);
  IoTHubMessage_Destroy(m);
  IoTHubMessage_Destroy(nullptr);
  EXPECT_EQ(IoTHubMessage_CreateFromString(nullptr), nullptr);
}

// ---- back-off ----

TEST(HubBackoff, GrowsWithJitterAndNeverExceedsThirtySeconds) {
  // A fixed seed makes each run draw the same numbers, so the check for jitter below cannot fail
  // by chance on one run and pass on the next.
  std::mt19937 random(7);
  for (int failures = 1; failures <= 40; ++failures) {
    // The ceiling doubles from 1000 ms: 1000, 2000, 4000, 8000, 16000 for one to five failures.
    // The sixth would be 32000 and is held at 30000. The shift stops at 10, well past the point
    // where the cap has taken over.
    std::int64_t ceiling = std::min<std::int64_t>(30000, 1000LL << std::min(failures - 1, 10));
    std::int64_t lowest = ceiling, highest = 0;
    // The two start at the opposite ends, so the first draw sets both. They stay equal only if all
    // 200 draws give the same delay, and that is what the check after the loop rejects.
    for (int i = 0; i < 200; ++i) {
      std::int64_t d = backoff_delay_ms(failures, random);
      // The random part covers the upper half only: after one failure the delay lies between 500
      // and 1000 ms, and once capped between 15000 and 30000. A retry therefore never comes at
      // once, however the draw falls.
      ASSERT_GE(d, ceiling / 2);
      ASSERT_LE(d, ceiling);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    EXPECT_LT(lowest, highest) << "no jitter after " << failures << " failures";
  }
}

// ---- trace ----

struct TraceCase : harness::Row {
  // An empty expected means that the log line must print nothing at all, which is how lines about
  // other things or other clients are passed over.
  std::string log, expected;  // expected: the line with "HH:MM:SS" in place of the time
};

class TraceTable : public testing::TestWithParam<TraceCase> {};

TEST_P(TraceTable, PrintsEachPacketInTheSdkForm) {
  // The CONNECT log line says nothing but the client's name, so the keep-alive, user name and
  // clean flag of the printed line come from here. The name "dev1" also selects the log lines: the
  // same text for dev2 gives nothing.
  ConnectFields fields{"dev1", "hub/dev1/?api-version=2021-04-12", 240, true};
  std::string line = trace_line_from_log(GetParam().log.c_str(), fields);
  if (GetParam().expected.empty()) {
    EXPECT_EQ(line, "");
    return;
  }
  // "-> 13:28:13 ..." : direction, time of day, then the packet.
  ASSERT_GT(line.size(), 12u) << line;
  // With "-> " in front, the time takes positions 3 to 10, which puts its colons at 5 and 8. The
  // size check above keeps these indexes inside the line.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[3])) && line[5] == ':' && line[8] == ':') << line;
  // Replaces the eight characters of the time with a fixed text, so the rest of the line can be
  // compared exactly, whatever the clock says.
  EXPECT_EQ(line.substr(0, 3) + "HH:MM:SS" + line.substr(11), GetParam().expected);
}

// FLAGS 194 is the MQTT connect flags byte: 128 for a user name, 64 for a password and 2 for a
// clean session. The password itself is printed as XXXX. In the PUBLISH rows d1 turns into IS_DUP
// true, q1 into the delivery name, m7 into the packet id and "(25 bytes)" into the payload length.
// 65535 is the largest packet id MQTT has.
INSTANTIATE_TEST_SUITE_P(
    Hub, TraceTable,
    testing::Values(
        TraceCase{
            "connect", "Client dev1 sending CONNECT",
            "-> HH:MM:SS CONNECT | VER: 4 | KEEPALIVE: 240 | FLAGS: 194 | USERNAME: hub/dev1/?api-version=2021-04-12 | "
            "PWD: XXXX | CLEAN: 1"},
        TraceCase{"publish",
                  "Client dev1 sending PUBLISH (d1, q1, r0, m7, 'devices/dev1/messages/events/a=1', ... (25 bytes))",
                  "-> HH:MM:SS PUBLISH | IS_DUP: true | RETAIN: 0 | QOS: DELIVER_AT_LEAST_ONCE | "
                  "TOPIC_NAME: devices/dev1/messages/events/a=1 | PACKET_ID: 7 | PAYLOAD_LEN: 25"},
        TraceCase{"first_publish", "Client dev1 sending PUBLISH (d0, q1, r0, m65535, 't', ... (0 bytes))",
                  "-> HH:MM:SS PUBLISH | IS_DUP: false | RETAIN: 0 | QOS: DELIVER_AT_LEAST_ONCE | TOPIC_NAME: t | "
                  "PACKET_ID: 65535 | PAYLOAD_LEN: 0"},
        TraceCase{"puback", "Client dev1 received PUBACK (Mid: 7, RC:0)", "<- HH:MM:SS PUBACK | PACKET_ID: 7"},
        TraceCase{"pingreq", "Client dev1 sending PINGREQ", "-> HH:MM:SS PINGREQ"},
        TraceCase{"pingresp", "Client dev1 received PINGRESP", "<- HH:MM:SS PINGRESP"},
        TraceCase{"disconnect", "Client dev1 sending DISCONNECT", "-> HH:MM:SS DISCONNECT"},
        // CONNACK is printed from the connect callback, which has its flags (see below).
        TraceCase{"connack_from_log", "Client dev1 received CONNACK (0)", ""},
        TraceCase{"not_a_packet", "Client dev1 negotiating", ""},
        TraceCase{"other_client", "Client dev2 sending CONNECT", ""}),
    harness::RowName());

TEST(HubTrace, ConnackShowsSessionFlagAndCodeInHex) {
  for (auto [present, code, tail] : {std::tuple{false, 0, "CONNACK | SESSION_PRESENT: false | RETURN_CODE: 0x0"},
                                     std::tuple{true, 0, "CONNACK | SESSION_PRESENT: true | RETURN_CODE: 0x0"},
                                     std::tuple{false, 5, "CONNACK | SESSION_PRESENT: false | RETURN_CODE: 0x5"}}) {
    std::string line = connack_trace_line(present, code);
    ASSERT_EQ(line.rfind("<- ", 0), 0u) << line;
    // Skips the direction and the time: 3 characters of "<- ", 8 of the time and one space make
    // 12.
    EXPECT_EQ(line.substr(12), tail);
  }
}

// ---- message size ----

struct SizeCase : harness::Row {
  // Size of the body alone. The rows subtract the packet's other parts from the limit to find it.
  std::size_t body_bytes;
  bool with_property;  // "k=v" after the topic
  IOTHUB_CLIENT_RESULT result;
};

class MessageSizeTable : public testing::TestWithParam<SizeCase> {};

// The hub closes the connection on a PUBLISH over 256 KB (262144 bytes): 1 byte of type, 3 of
// remaining length, then 2 + topic + 2 (packet id) + body. The topic here is
// "devices/dev-1/messages/events/" (30 bytes), or 33 with "k=v".
TEST_P(MessageSizeTable, RefusesAPublishOverTheHubsLimitAndLeavesTheMessageToTheCaller) {
  const SizeCase& c = GetParam();
  // The reserved name hub.invalid does not resolve, so no message can leave the client. What is
  // measured is the answer given when a message is handed over, before a connection exists.
  const std::string text = "HostName=hub.invalid;DeviceId=dev-1;SharedAccessKey=" + key32;
  IOTHUB_DEVICE_CLIENT_LL_HANDLE h = IoTHubDeviceClient_LL_CreateFromConnectionString(text.c_str(), MQTT_Protocol);
  ASSERT_NE(h, nullptr);
  // The temporary string lives until the call returns, which is long enough because the message
  // makes its own copy of the text.
  IOTHUB_MESSAGE_HANDLE m = IoTHubMessage_CreateFromString(std::string(c.body_bytes, 'x').c_str());
  ASSERT_NE(m, nullptr);
  if (c.with_property) {
    ASSERT_EQ(IoTHubMessage_SetProperty(m, "k", "v"), IOTHUB_MESSAGE_OK);
  }
  // The size is judged here, at the call, so the caller hears of it at once. No confirmation
  // callback is given, so destroying the client below drops an accepted message without a report.
  EXPECT_EQ(IoTHubDeviceClient_LL_SendEventAsync(h, m, nullptr, nullptr), c.result);
  // The caller still owns its message, refused or not.
  EXPECT_EQ(IoTHubMessage_SetProperty(m, "after", "1"), IOTHUB_MESSAGE_OK);
  EXPECT_EQ(m->body.size(), c.body_bytes);
  IoTHubMessage_Destroy(m);
  IoTHubDeviceClient_LL_Destroy(h);
}

// The largest body without a property is 262144 - 4 - 4 - 30 = 262106 bytes. With "k=v" the topic
// grows by three, so 262103 is the most, and property_tips_it_over sends 262106 with the property,
// three bytes too many. The topic is thus counted as it will be sent, properties included.
INSTANTIATE_TEST_SUITE_P(
    Hub, MessageSizeTable,
    testing::Values(SizeCase{"small", 25, false, IOTHUB_CLIENT_OK},
                    SizeCase{"largest", 262144 - 4 - 4 - 30, false, IOTHUB_CLIENT_OK},
                    SizeCase{"one_byte_over", 262144 - 4 - 4 - 30 + 1, false, IOTHUB_CLIENT_INVALID_SIZE},
                    SizeCase{"largest_with_property", 262144 - 4 - 4 - 33, true, IOTHUB_CLIENT_OK},
                    SizeCase{"property_tips_it_over", 262144 - 4 - 4 - 30, true, IOTHUB_CLIENT_INVALID_SIZE},
                    SizeCase{"300_kb", 300 * 1024, false, IOTHUB_CLIENT_INVALID_SIZE}),
    harness::RowName());

// ---- options ----

TEST(HubOptions, TokenLifetimeMustLeaveTimeToRenew) {
  const std::string text = "HostName=hub.invalid;DeviceId=dev-1;SharedAccessKey=" + key32;
  IOTHUB_DEVICE_CLIENT_LL_HANDLE h = IoTHubDeviceClient_LL_CreateFromConnectionString(text.c_str(), MQTT_Protocol);
  ASSERT_NE(h, nullptr);
  // Both ends are included: 10 seconds at the low end and 365 days, 31536000 seconds, at the high
  // end. The pair spells out std::size_t so that the variable bound to it has that type.
  for (auto [seconds, result] : {std::pair<std::size_t, IOTHUB_CLIENT_RESULT>{0, IOTHUB_CLIENT_INVALID_ARG},
                                 {5, IOTHUB_CLIENT_INVALID_ARG},
                                 {9, IOTHUB_CLIENT_INVALID_ARG},
                                 {10, IOTHUB_CLIENT_OK},
                                 {3600, IOTHUB_CLIENT_OK},
                                 {365u * 24 * 3600, IOTHUB_CLIENT_OK},
                                 {365u * 24 * 3600 + 1, IOTHUB_CLIENT_INVALID_ARG}}) {
    // The option travels as a bare pointer, so the compiler cannot check what it points to. The
    // variable must have the type the client reads for this option, which is a size_t here and a
    // bool for the trace.
    EXPECT_EQ(IoTHubDeviceClient_LL_SetOption(h, OPTION_SAS_TOKEN_LIFETIME, &seconds), result) << seconds;
  }
  bool on = true;
  EXPECT_EQ(IoTHubDeviceClient_LL_SetOption(h, OPTION_LOG_TRACE, &on), IOTHUB_CLIENT_OK);
  EXPECT_EQ(IoTHubDeviceClient_LL_SetOption(h, "no_such_option", &on), IOTHUB_CLIENT_INVALID_ARG);
  IoTHubDeviceClient_LL_Destroy(h);
}

#ifdef _WIN32
// ---- OpenSSL's own folders on Windows ----
// The OpenSSL linked into the client looks for its configuration file (which libmosquitto has it
// load), default certificates, engines and modules in folders fixed when it was built. Only where
// administrators write is safe: a folder of the build machine (/root/...) is a path on the current
// drive there, which any user can create, and an openssl.cnf planted in it would be read.

std::string openssl_text(const char* text) { return text != nullptr ? text : ""; }

// Takes the path by value and rewrites its own copy: "C:\Program Files\X" becomes "c:/program
// files/x", so case and slash style do not matter. The cast to unsigned char is needed because
// tolower is undefined for negative values. The final '/' in each prefix keeps out a folder whose
// name merely begins the same way.
bool where_only_administrators_write(std::string path) {
  for (char& c : path) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path.starts_with("c:/program files/") || path.starts_with("c:/program files (x86)/");
}

TEST(HubWindows, OpenSslLooksForItsFilesOnlyWhereAdministratorsWrite) {
  // This one is allocated for the caller, unlike the other texts asked for below, which belong to
  // OpenSSL. It is copied into the list before it is freed.
  char* config = CONF_get1_default_config_file();
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"configuration file", openssl_text(config)},
      {"certificate file", openssl_text(X509_get_default_cert_file())},
      {"certificate folder", openssl_text(X509_get_default_cert_dir())},
      {"private folder", openssl_text(X509_get_default_private_dir())},
      {"engines", openssl_text(OPENSSL_info(OPENSSL_INFO_ENGINES_DIR))},
      {"modules", openssl_text(OPENSSL_info(OPENSSL_INFO_MODULES_DIR))}};
  OPENSSL_free(config);
  // Counts the folders that were really checked. Printing it at the end shows a run in which
  // OpenSSL named none, which would otherwise pass without a sign of it.
  int named = 0;
  for (const auto& [what, path] : folders) {
    if (path.empty()) continue;  // none at all: nothing is read
    ++named;
    EXPECT_TRUE(where_only_administrators_write(path)) << what << ": " << path;
  }
  std::printf("OpenSSL names %d of these %zu folders\n", named, folders.size());
}
#endif

// ---- calls made from callbacks ----
// A client for hub.invalid, which never resolves: the first DoWork reports NO_NETWORK through the
// status callback, and Destroy confirms what is queued with BECAUSE_DESTROY.

struct Reentry {
  // The object's address is handed to the client as the context of its callbacks, so it must
  // outlive the client. The log records the order of events, which is what the tests compare. Only
  // one of these can be started at a time, since it holds the single capture of stderr from
  // start() to its destructor.
  IOTHUB_DEVICE_CLIENT_LL_HANDLE client = nullptr;
  std::vector<std::string> log;
  // What a test wants done inside a callback. Both are optional, and the two static functions skip
  // an empty one.
  std::function<void(Reentry&)> on_status, on_confirm;
  int sends_refused = 0;

  static void status(IOTHUB_CLIENT_CONNECTION_STATUS, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void* self) {
    auto* r = static_cast<Reentry*>(self);
    // The entry is written before the hook runs, so anything the hook logs or causes appears after
    // the event that triggered it.
    r->log.push_back("status " + std::to_string(reason));
    if (r->on_status) r->on_status(*r);
  }
  static void confirm(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void* self) {
    auto* r = static_cast<Reentry*>(self);
    r->log.push_back("confirm " + std::to_string(result));
    if (r->on_confirm) r->on_confirm(*r);
  }
  // Queues one message with confirm as its callback and returns the client's answer. The message
  // is destroyed straight away whatever the answer, because the client does not take it over.
  IOTHUB_CLIENT_RESULT send() {
    IOTHUB_MESSAGE_HANDLE m = IoTHubMessage_CreateFromString("x");
    IOTHUB_CLIENT_RESULT result = IoTHubDeviceClient_LL_SendEventAsync(client, m, confirm, this);
    IoTHubMessage_Destroy(m);
    if (result != IOTHUB_CLIENT_OK) ++sends_refused;
    return result;
  }
  // Must run once for each object, as the destructor ends the capture begun here. It returns void
  // because ASSERT needs that, and a failed ASSERT leaves only this function, not the test that
  // called it.
  void start(int messages) {
    const std::string text = "HostName=hub.invalid;DeviceId=dev-1;SharedAccessKey=" + key32;
    testing::internal::CaptureStderr();
    client = IoTHubDeviceClient_LL_CreateFromConnectionString(text.c_str(), MQTT_Protocol);
    ASSERT_NE(client, nullptr);
    IoTHubDeviceClient_LL_SetConnectionStatusCallback(client, status, this);
    // Nothing is sent at this point. The messages wait in the client, and their confirmations come
    // later from DoWork or Destroy.
    for (int i = 0; i < messages; ++i) ASSERT_EQ(send(), IOTHUB_CLIENT_OK);
  }
  ~Reentry() { testing::internal::GetCapturedStderr(); }
};

// Written exactly as the callbacks write their entries, so the expected logs can be put together
// from these two constants.
const std::string no_network = "status " + std::to_string(IOTHUB_CLIENT_CONNECTION_NO_NETWORK);
const std::string because_destroy = "confirm " + std::to_string(IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY);

TEST(HubReentry, DestroyFromTheStatusCallbackIsCarriedOutWhenDoWorkReturns) {
  Reentry r;
  r.start(2);
  r.on_status = [](Reentry& self) {
    // Called while DoWork is still on the stack, so the client cannot be freed yet. The call only
    // notes the wish and returns, and the handle stays usable for the rest of the callback.
    IoTHubDeviceClient_LL_Destroy(self.client);
    self.log.push_back("destroy returned");
    EXPECT_EQ(self.send(), IOTHUB_CLIENT_ERROR);  // the client is on its way out
  };
  IoTHubDeviceClient_LL_DoWork(r.client);  // the client is gone when this returns
  // "destroy returned" stands before the confirmations, which shows that they come from the
  // delayed destruction and not from inside the callback. The test must not call Destroy again
  // after this.
  EXPECT_EQ(r.log, (std::vector<std::string>{no_network, "destroy returned", because_destroy, because_destroy}));
}

TEST(HubReentry, DestroyFromAConfirmationDuringDestroyIsIgnored) {
  Reentry r;
  r.start(3);
  // Runs once for each of the three messages while the outer Destroy is at work. If the inner call
  // acted as well, the client would be freed twice or messages would be confirmed twice. Three
  // entries show that neither happened.
  r.on_confirm = [](Reentry& self) { IoTHubDeviceClient_LL_Destroy(self.client); };
  IoTHubDeviceClient_LL_Destroy(r.client);
  EXPECT_EQ(r.log, (std::vector<std::string>{because_destroy, because_destroy, because_destroy}));
}

TEST(HubReentry, SendingFromAConfirmationDuringDestroyIsRefusedAndDestroyReturns) {
  Reentry r;
  r.start(3);
  // If sending were accepted here, each confirmation would queue a message that needs a
  // confirmation of its own, and Destroy would have no end.
  r.on_confirm = [](Reentry& self) { EXPECT_EQ(self.send(), IOTHUB_CLIENT_ERROR); };
  IoTHubDeviceClient_LL_Destroy(r.client);
  EXPECT_EQ(r.log, (std::vector<std::string>{because_destroy, because_destroy, because_destroy}));
  // One refusal for each confirmation, counted in send(), proves that the hook really ran and was
  // turned down each time.
  EXPECT_EQ(r.sends_refused, 3);
}

TEST(HubReentry, DoWorkSetOptionAndSendFromTheStatusCallback) {
  Reentry r;
  r.start(1);
  r.on_status = [](Reentry& self) {
    IoTHubDeviceClient_LL_DoWork(self.client);  // nested: does nothing
    // Changing an option and sending are allowed from the status callback, in contrast to the
    // tests above, because nobody has asked for Destroy. The value 60 lies within the accepted
    // lifetimes.
    std::size_t lifetime = 60;
    EXPECT_EQ(IoTHubDeviceClient_LL_SetOption(self.client, OPTION_SAS_TOKEN_LIFETIME, &lifetime), IOTHUB_CLIENT_OK);
    EXPECT_EQ(self.send(), IOTHUB_CLIENT_OK);
  };
  IoTHubDeviceClient_LL_DoWork(r.client);
  // The hook is taken out before Destroy, so that a status report during the destruction could not
  // call back into a client that is closing.
  r.on_status = nullptr;
  IoTHubDeviceClient_LL_Destroy(r.client);
  // One NO_NETWORK report (the nested DoWork made no attempt of its own), then both messages.
  EXPECT_EQ(r.log, (std::vector<std::string>{no_network, because_destroy, because_destroy}));
}


// ---- the device side's topics ----

struct MethodTopicCase : harness::Row {
  // Rows that expect a refusal leave method and rid empty. The test returns before it would
  // compare them.
  std::string topic;
  bool good;
  std::string method, rid;
};

class MethodTopicTable : public testing::TestWithParam<MethodTopicCase> {};

// Follows a call the way the device does: the topic yields the name and the request id, and that
// id is then put into the topic of the answer.
TEST_P(MethodTopicTable, GivesTheMethodAndRequestIdOrNothing) {
  const MethodTopicCase& c = GetParam();
  std::optional<MethodCall> call = parse_method_call(c.topic);
  ASSERT_EQ(call.has_value(), c.good);
  if (!c.good) return;
  EXPECT_EQ(call->name, c.method);
  EXPECT_EQ(call->rid, c.rid);
  // The answer goes back under the same request id.
  EXPECT_EQ(method_answer_topic(200, call->rid), "$iothub/methods/res/200/?$rid=" + c.rid);
}

// The longest accepted values and one character more: 64 for a request id and 1024 for a method
// name. They stand above the table because its rows are built from them.
const std::string rid64(64, 'r'), rid65(65, 'r');
const std::string name1024(1024, 'm'), name1025(1025, 'm');

// The name must be exactly one topic level, so both "a/b" and an empty level are refused. The
// request id may stand anywhere in the query, as in "?x=1&$rid=7", but it must be there, must not
// be empty and must not hold a space.
INSTANTIATE_TEST_SUITE_P(
    Hub, MethodTopicTable,
    testing::Values(MethodTopicCase{"plain", "$iothub/methods/POST/setInterval/?$rid=1", true, "setInterval", "1"},
                    MethodTopicCase{"hex_rid", "$iothub/methods/POST/reboot/?$rid=a1f", true, "reboot", "a1f"},
                    MethodTopicCase{"rid_among_others", "$iothub/methods/POST/m/?x=1&$rid=7", true, "m", "7"},
                    MethodTopicCase{"longest_rid", "$iothub/methods/POST/m/?$rid=" + rid64, true, "m", rid64},
                    MethodTopicCase{"rid_too_long", "$iothub/methods/POST/m/?$rid=" + rid65, false, "", ""},
                    MethodTopicCase{"longest_name", "$iothub/methods/POST/" + name1024 + "/?$rid=1", true, name1024, "1"},
                    MethodTopicCase{"name_too_long", "$iothub/methods/POST/" + name1025 + "/?$rid=1", false, "", ""},
                    MethodTopicCase{"no_rid", "$iothub/methods/POST/m/?", false, "", ""},
                    MethodTopicCase{"empty_rid", "$iothub/methods/POST/m/?$rid=", false, "", ""},
                    MethodTopicCase{"rid_with_space", "$iothub/methods/POST/m/?$rid=a b", false, "", ""},
                    MethodTopicCase{"no_query", "$iothub/methods/POST/m/", false, "", ""},
                    MethodTopicCase{"no_name", "$iothub/methods/POST//?$rid=1", false, "", ""},
                    MethodTopicCase{"deeper_level", "$iothub/methods/POST/a/b/?$rid=1", false, "", ""},
                    MethodTopicCase{"other_topic", "$iothub/twin/res/200/?$rid=1", false, "", ""},
                    MethodTopicCase{"prefix_only", "$iothub/methods/POST/", false, "", ""}),
    harness::RowName());

// The limit is 131072 bytes (128 * 1024), itself still allowed. Up to there the status passes
// through unchanged, whether it means success or failure. One byte more turns 200 into 413, so the
// caller still gets an answer instead of waiting for one that cannot be sent.
TEST(HubMethodAnswer, OverTheHubsLimitIsAnsweredWithAnErrorStatus) {
  EXPECT_EQ(method_answer_status(200, 0), 200);
  EXPECT_EQ(method_answer_status(400, 131071), 400);
  EXPECT_EQ(method_answer_status(200, 131072), 200);
  EXPECT_EQ(method_answer_status(200, 131073), 413);
}

struct TwinTopicCase : harness::Row {
  std::string topic;
  bool good;
  int status;
  std::string rid;
  // Absent in the answer to a twin request and present when a reported patch was taken. Absence
  // alone is no error, while a malformed version refuses the whole topic.
  std::optional<std::int64_t> version;
};

class TwinAnswerTable : public testing::TestWithParam<TwinTopicCase> {};

TEST_P(TwinAnswerTable, GivesStatusRequestIdAndVersionOrNothing) {
  const TwinTopicCase& c = GetParam();
  std::optional<TwinAnswer> answer = parse_twin_answer(c.topic);
  ASSERT_EQ(answer.has_value(), c.good);
  if (!c.good) return;
  EXPECT_EQ(answer->status, c.status);
  EXPECT_EQ(answer->rid, c.rid);
  EXPECT_EQ(answer->version, c.version);
}

// The status must be three digits. A version may have up to 18: eighteen nines are accepted and 1
// with eighteen zeros is refused. That one would still fit a 64-bit integer, so the limit is
// stricter than overflow requires. The order of $rid and $version does not matter.
INSTANTIATE_TEST_SUITE_P(
    Hub, TwinAnswerTable,
    testing::Values(TwinTopicCase{"whole_twin", "$iothub/twin/res/200/?$rid=3", true, 200, "3", std::nullopt},
                    TwinTopicCase{"reported_taken", "$iothub/twin/res/204/?$rid=4&$version=12", true, 204, "4", 12},
                    TwinTopicCase{"version_first", "$iothub/twin/res/204/?$version=2&$rid=x", true, 204, "x", 2},
                    TwinTopicCase{"refused", "$iothub/twin/res/400/?$rid=5", true, 400, "5", std::nullopt},
                    TwinTopicCase{"largest_version", "$iothub/twin/res/204/?$rid=1&$version=999999999999999999",
                                  true, 204, "1", 999999999999999999},
                    TwinTopicCase{"version_too_long", "$iothub/twin/res/204/?$rid=1&$version=1000000000000000000",
                                  false, 0, "", std::nullopt},
                    TwinTopicCase{"negative_version", "$iothub/twin/res/204/?$rid=1&$version=-1", false, 0, "",
                                  std::nullopt},
                    TwinTopicCase{"version_not_a_number", "$iothub/twin/res/204/?$rid=1&$version=2x", false, 0, "",
                                  std::nullopt},
                    TwinTopicCase{"two_digit_status", "$iothub/twin/res/20/?$rid=1", false, 0, "", std::nullopt},
                    TwinTopicCase{"status_not_a_number", "$iothub/twin/res/2x0/?$rid=1", false, 0, "", std::nullopt},
                    TwinTopicCase{"no_rid", "$iothub/twin/res/200/?$version=1", false, 0, "", std::nullopt},
                    TwinTopicCase{"no_query", "$iothub/twin/res/200/", false, 0, "", std::nullopt},
                    TwinTopicCase{"patch_topic", "$iothub/twin/PATCH/properties/desired/?$version=1", false, 0, "",
                                  std::nullopt}),
    harness::RowName());

TEST(HubTwinTopics, DesiredPatchesCarryTheirVersionAndRequestsTheirId) {
  EXPECT_EQ(desired_patch_version("$iothub/twin/PATCH/properties/desired/?$version=7"), 7);
  // Zero is a real version, so callers must test for a missing value and not for zero. Other
  // parameters in the query are passed over.
  EXPECT_EQ(desired_patch_version("$iothub/twin/PATCH/properties/desired/?a=1&$version=0"), 0);
  EXPECT_EQ(desired_patch_version("$iothub/twin/PATCH/properties/desired/?$version="), std::nullopt);
  EXPECT_EQ(desired_patch_version("$iothub/twin/PATCH/properties/desired/"), std::nullopt);
  // The same form under "reported" is not a change of desired properties. The two paths differ in
  // that one word, so the prefix has to be compared in full.
  EXPECT_EQ(desired_patch_version("$iothub/twin/PATCH/properties/reported/?$version=7"), std::nullopt);
  EXPECT_TRUE(is_desired_patch_topic("$iothub/twin/PATCH/properties/desired/?$version=7"));
  EXPECT_EQ(twin_get_topic("9"), "$iothub/twin/GET/?$rid=9");
  EXPECT_EQ(reported_patch_topic("10"), "$iothub/twin/PATCH/properties/reported/?$rid=10");
}

// ---- message properties both ways ----

TEST(HubMessageProperties, SystemPropertiesFollowTheApplicationOnesEncoded) {
  // With its fields empty it must add nothing, not even a trailing '&' after the application's
  // pairs.
  SystemProperties none;
  EXPECT_EQ(encode_message_properties({{"a", "1"}}, none), "a=1");
  SystemProperties all{"id 1", "c&2", "application/json", "utf-8"};
  // The four follow in a fixed order: message id, correlation id, content type, content encoding.
  // The '$' of their names is escaped like any other character, hence "%24.mid".
  EXPECT_EQ(encode_message_properties({{"k", "v=w"}}, all),
            "k=v%3Dw&%24.mid=id%201&%24.cid=c%262&%24.ct=application%2Fjson&%24.ce=utf-8");
  // Only the field that is set appears, and with no application properties before it there is no
  // leading '&'.
  EXPECT_EQ(encode_message_properties({}, SystemProperties{"", "", "text/plain", ""}), "%24.ct=text%2Fplain");
}

// There is no field for the content encoding. That one is checked by the round trip after the
// table.
struct C2dCase : harness::Row {
  std::string topic;
  bool good;
  hubcodec::PropertyList application;
  std::string message_id, correlation_id, content_type;
};

class C2dTopicTable : public testing::TestWithParam<C2dCase> {};

TEST_P(C2dTopicTable, DecodesApplicationAndSystemPropertiesOrRefuses) {
  const C2dCase& c = GetParam();
  // The device's own id is passed in, because the same topic under another id, such as dev-2 in
  // the table, must be refused.
  std::optional<ReceivedProperties> received = parse_c2d_topic(c.topic, "dev-1");
  ASSERT_EQ(received.has_value(), c.good);
  if (!c.good) return;
  EXPECT_EQ(received->application, c.application);
  EXPECT_EQ(received->system.message_id, c.message_id);
  EXPECT_EQ(received->system.correlation_id, c.correlation_id);
  EXPECT_EQ(received->system.content_type, c.content_type);
}

const std::string c2d = "devices/dev-1/messages/devicebound/";
// Gives "p0=v&p1=v" for a count of 2. The names differ, so reaching the limit does not depend on
// how repeated names are treated.
std::string many_properties(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i == 0 ? "p" : "&p") + std::to_string(i) + "=v";
  return list;
}
// The list that many_properties must decode to, in the same order.
hubcodec::PropertyList many_pairs(int count) {
  hubcodec::PropertyList pairs;
  for (int i = 0; i < count; ++i) pairs.emplace_back("p" + std::to_string(i), "v");
  return pairs;
}

// Names are judged after decoding, so "%24.mid" and "$.mid" both set the message id. Other names
// that begin with "$.", such as $.exp and $.to, are dropped without an error. 256 properties are
// accepted, and one more refuses the whole topic instead of cutting the list. "%00" is refused in
// names and values, since a NUL would end the text early when it is handed out as a C string.
INSTANTIATE_TEST_SUITE_P(
    Hub, C2dTopicTable,
    testing::Values(
        C2dCase{"as_the_hub_sends", c2d + "color=red&%24.mid=m-1&%24.to=%2Fdevices%2Fdev-1%2Fmessages%2FdeviceBound",
                true, {{"color", "red"}}, "m-1", "", ""},
        C2dCase{"encoded_names_and_values", c2d + "a%20b=1%262&k%3D=", true, {{"a b", "1&2"}, {"k=", ""}}, "", "", ""},
        C2dCase{"system_properties", c2d + "%24.cid=c%201&%24.ct=application%2Fjson&%24.mid=9", true, {}, "9", "c 1",
                "application/json"},
        C2dCase{"unescaped_dollar_names", c2d + "$.mid=5&x=y", true, {{"x", "y"}}, "5", "", ""},
        C2dCase{"other_hub_properties_left_out", c2d + "%24.exp=1&%24.to=x&n=1", true, {{"n", "1"}}, "", "", ""},
        C2dCase{"no_properties", c2d, true, {}, "", "", ""},
        C2dCase{"name_without_value", c2d + "flag", true, {{"flag", ""}}, "", "", ""},
        C2dCase{"empty_parts_skipped", c2d + "a=1&&b=2&", true, {{"a", "1"}, {"b", "2"}}, "", "", ""},
        C2dCase{"most_properties", c2d + many_properties(256), true, many_pairs(256), "", "", ""},
        C2dCase{"one_property_too_many", c2d + many_properties(257), false, {}, "", "", ""},
        C2dCase{"malformed_escape", c2d + "a=%2", false, {}, "", "", ""},
        C2dCase{"nul_in_a_name", c2d + "a%00b=1", false, {}, "", "", ""},
        C2dCase{"nul_in_a_value", c2d + "a=1%002", false, {}, "", "", ""},
        C2dCase{"nul_in_a_message_id", c2d + "%24.mid=m%00", false, {}, "", "", ""},
        C2dCase{"value_without_name", c2d + "=v", false, {}, "", "", ""},
        C2dCase{"another_devices", "devices/dev-2/messages/devicebound/a=1", false, {}, "", "", ""},
        C2dCase{"telemetry_topic", "devices/dev-1/messages/events/a=1", false, {}, "", "", ""}),
    harness::RowName());

TEST(HubMessageProperties, WhatTheClientSendsItReadsBackTheSame) {
  // "$dollar" begins with '$' but not with "$.", so it must come back as an application property
  // and not be dropped with the hub's own. The value "%" checks that the escape character itself
  // is escaped.
  const hubcodec::PropertyList application = {{"a b", "x&y=z~"}, {"$dollar", "%"}, {"k", ""}};
  const SystemProperties system{"m 1", "c/2", "application/json", "utf-8"};
  std::optional<ReceivedProperties> back = parse_c2d_topic(c2d + encode_message_properties(application, system), "dev-1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->application, application);
  EXPECT_EQ(back->system.message_id, system.message_id);
  EXPECT_EQ(back->system.correlation_id, system.correlation_id);
  EXPECT_EQ(back->system.content_type, system.content_type);
  EXPECT_EQ(back->system.content_encoding, system.content_encoding);
}

TEST(HubMessage, ByteArraysSystemPropertiesAndTheWholePropertyMap) {
  // The NUL in the middle shows whether the size is respected. Handled as a C string, the body
  // would end after 'a'.
  const unsigned char bytes[] = {'a', 0, 'b'};
  IOTHUB_MESSAGE_HANDLE m = IoTHubMessage_CreateFromByteArray(bytes, sizeof bytes);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(IoTHubMessage_GetContentType(m), IOTHUBMESSAGE_BYTEARRAY);
  // The two getters are not interchangeable: each answers only for its own kind of message, and
  // asking the wrong one gives null here or IOTHUB_MESSAGE_INVALID_TYPE further down.
  EXPECT_EQ(IoTHubMessage_GetString(m), nullptr);
  const unsigned char* body = nullptr;
  std::size_t size = 0;
  ASSERT_EQ(IoTHubMessage_GetByteArray(m, &body, &size), IOTHUB_MESSAGE_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), size), std::string("a\0b", 3));

  EXPECT_EQ(IoTHubMessage_GetMessageId(m), nullptr);
  EXPECT_EQ(IoTHubMessage_SetMessageId(m, "id-1"), IOTHUB_MESSAGE_OK);
  EXPECT_EQ(IoTHubMessage_SetMessageId(m, "id-2"), IOTHUB_MESSAGE_OK);
  EXPECT_STREQ(IoTHubMessage_GetMessageId(m), "id-2");
  EXPECT_EQ(IoTHubMessage_SetCorrelationId(m, "c\n"), IOTHUB_MESSAGE_INVALID_ARG);
  // The refused value left nothing behind, so the field still reads as never set.
  EXPECT_EQ(IoTHubMessage_GetCorrelationId(m), nullptr);
  EXPECT_EQ(IoTHubMessage_SetContentTypeSystemProperty(m, "application/json"), IOTHUB_MESSAGE_OK);
  EXPECT_STREQ(IoTHubMessage_GetContentTypeSystemProperty(m), "application/json");
  EXPECT_EQ(IoTHubMessage_SetContentEncodingSystemProperty(nullptr, "utf-8"), IOTHUB_MESSAGE_INVALID_ARG);
  EXPECT_EQ(IoTHubMessage_SetContentEncodingSystemProperty(m, "utf-8"), IOTHUB_MESSAGE_OK);
  EXPECT_STREQ(IoTHubMessage_GetContentEncodingSystemProperty(m), "utf-8");

  // The map is a view of the message's own properties and not a copy: what is set through one is
  // read through the other. The test does not free it, and it must not be used once the message is
  // destroyed.
  MAP_HANDLE map = IoTHubMessage_Properties(m);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(Map_AddOrUpdate(map, "b", "1"), MAP_OK);
  EXPECT_EQ(IoTHubMessage_SetProperty(m, "a", "2"), IOTHUB_MESSAGE_OK);
  EXPECT_EQ(Map_AddOrUpdate(map, "b", "3"), MAP_OK);
  EXPECT_EQ(Map_AddOrUpdate(map, "", "3"), MAP_INVALIDARG);
  EXPECT_STREQ(IoTHubMessage_GetProperty(m, "b"), "3");
  EXPECT_EQ(IoTHubMessage_GetProperty(m, "c"), nullptr);
  const char* const* keys = nullptr;
  const char* const* values = nullptr;
  std::size_t count = 0;
  // Gives two parallel arrays in which keys[i] belongs to values[i]. "b" stays first although its
  // value was replaced after "a" had been added.
  ASSERT_EQ(Map_GetInternals(map, &keys, &values, &count), MAP_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(keys[0], "b");
  EXPECT_STREQ(values[0], "3");
  EXPECT_STREQ(keys[1], "a");
  EXPECT_STREQ(values[1], "2");
  IoTHubMessage_Destroy(m);

  IOTHUB_MESSAGE_HANDLE text = IoTHubMessage_CreateFromString("hello");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(IoTHubMessage_GetContentType(text), IOTHUBMESSAGE_STRING);
  EXPECT_STREQ(IoTHubMessage_GetString(text), "hello");
  EXPECT_EQ(IoTHubMessage_GetByteArray(text, &body, &size), IOTHUB_MESSAGE_INVALID_TYPE);
  IoTHubMessage_Destroy(text);
  // A null pointer with a size is refused, while null with size 0 is accepted and gives an empty
  // message. The size decides whether the pointer is needed.
  EXPECT_EQ(IoTHubMessage_CreateFromByteArray(nullptr, 1), nullptr);
  IOTHUB_MESSAGE_HANDLE empty = IoTHubMessage_CreateFromByteArray(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  IoTHubMessage_Destroy(empty);
  EXPECT_EQ(IoTHubMessage_GetContentType(nullptr), IOTHUBMESSAGE_UNKNOWN);
}

TEST(HubEnumNames, EachValueByItsOwnNameAndNullOutsideTheEnum) {
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_RESULT, IOTHUB_CLIENT_OK), "IOTHUB_CLIENT_OK");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_RESULT, IOTHUB_CLIENT_INDEFINITE_TIME), "IOTHUB_CLIENT_INDEFINITE_TIME");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONFIRMATION_RESULT, IOTHUB_CLIENT_CONFIRMATION_ERROR),
               "IOTHUB_CLIENT_CONFIRMATION_ERROR");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONNECTION_STATUS, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED),
               "IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONNECTION_STATUS_REASON, IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN),
               "IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONNECTION_STATUS_REASON, IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE),
               "IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE");
  EXPECT_STREQ(MU_ENUM_TO_STRING(DEVICE_TWIN_UPDATE_STATE, DEVICE_TWIN_UPDATE_PARTIAL), "DEVICE_TWIN_UPDATE_PARTIAL");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUBMESSAGE_DISPOSITION_RESULT, IOTHUBMESSAGE_ABANDONED), "IOTHUBMESSAGE_ABANDONED");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_MESSAGE_RESULT, IOTHUB_MESSAGE_INVALID_TYPE), "IOTHUB_MESSAGE_INVALID_TYPE");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUBMESSAGE_CONTENT_TYPE, IOTHUBMESSAGE_UNKNOWN), "IOTHUBMESSAGE_UNKNOWN");
  EXPECT_STREQ(MU_ENUM_TO_STRING(MAP_RESULT, MAP_KEYNOTFOUND), "MAP_KEYNOTFOUND");
  // A number without a name gives the text "NULL" and not a null pointer, so the result can be
  // printed or compared without a check first.
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_RESULT, static_cast<IOTHUB_CLIENT_RESULT>(5)), "NULL");
  EXPECT_STREQ(MU_ENUM_TO_STRING(IOTHUB_CLIENT_RESULT, static_cast<IOTHUB_CLIENT_RESULT>(-1)), "NULL");
}

// ---- the device side's calls without a hub ----

struct DeviceCalls {
  // Plays the same part as Reentry, but for twin requests and reported patches. The same rules
  // hold: it must outlive the client, and it holds the capture of stderr from start() until it is
  // destroyed.
  IOTHUB_DEVICE_CLIENT_LL_HANDLE client = nullptr;
  std::vector<std::string> log;
  // The two flags choose what call_back_in does and can be set together. Both are off by default,
  // so the callbacks then only log.
  bool destroy_in_callback = false;
  bool ask_in_callback = false;

  static void twin(DEVICE_TWIN_UPDATE_STATE state, const unsigned char* payload, std::size_t size, void* self) {
    auto* d = static_cast<DeviceCalls*>(self);
    // Records whether the payload was null as well as its size, because a failed request is
    // reported by a null payload with size 0.
    d->log.push_back(std::string("twin ") + MU_ENUM_TO_STRING(DEVICE_TWIN_UPDATE_STATE, state) +
                     (payload == nullptr ? " null " : " payload ") + std::to_string(size));
    d->call_back_in();
  }
  static void reported(int status, void* self) {
    auto* d = static_cast<DeviceCalls*>(self);
    d->log.push_back("reported " + std::to_string(status));
    d->call_back_in();
  }
  // Runs inside the client's callbacks. With both flags set it goes on using the client after
  // calling Destroy, which works only because an outer Destroy or DoWork is still running and the
  // handle has not been released.
  void call_back_in() {
    if (destroy_in_callback) IoTHubDeviceClient_LL_Destroy(client);
    if (ask_in_callback) {
      // During Destroy new requests are refused, so that Destroy always ends.
      EXPECT_EQ(IoTHubDeviceClient_LL_GetTwinAsync(client, twin, this), IOTHUB_CLIENT_ERROR);
      const unsigned char patch[] = "{}";
      // The size of 2 leaves out the NUL that ends the literal. The patch is valid, so the refusal
      // can only come from the destruction under way.
      EXPECT_EQ(IoTHubDeviceClient_LL_SendReportedState(client, patch, 2, reported, this), IOTHUB_CLIENT_ERROR);
    }
  }
  void start() {
    const std::string text = "HostName=hub.invalid;DeviceId=dev-1;SharedAccessKey=" + key32;
    testing::internal::CaptureStderr();
    client = IoTHubDeviceClient_LL_CreateFromConnectionString(text.c_str(), MQTT_Protocol);
    ASSERT_NE(client, nullptr);
  }
  ~DeviceCalls() { testing::internal::GetCapturedStderr(); }
};

TEST(HubDeviceCalls, ReportedStateOverTheHubsLimitIsRefused) {
  DeviceCalls d;
  d.start();
  // One buffer of the largest size serves all the rows, each passing a shorter length of it. It
  // holds only spaces, so it is the size and not the content that is judged when the call is made.
  const std::string patch(32769, ' ');
  const auto* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  // The limit is 32768 bytes (32 * 1024), itself still accepted. A size of zero is refused as
  // well, although the pointer is valid.
  for (auto [size, result] : {std::pair<std::size_t, IOTHUB_CLIENT_RESULT>{0, IOTHUB_CLIENT_INVALID_ARG},
                              {1, IOTHUB_CLIENT_OK},
                              {32767, IOTHUB_CLIENT_OK},
                              {32768, IOTHUB_CLIENT_OK},
                              {32769, IOTHUB_CLIENT_INVALID_ARG}}) {
    EXPECT_EQ(IoTHubDeviceClient_LL_SendReportedState(d.client, bytes, size, DeviceCalls::reported, &d), result) << size;
  }
  EXPECT_EQ(IoTHubDeviceClient_LL_SendReportedState(d.client, nullptr, 2, nullptr, nullptr), IOTHUB_CLIENT_INVALID_ARG);
  EXPECT_EQ(IoTHubDeviceClient_LL_SendReportedState(nullptr, bytes, 2, nullptr, nullptr), IOTHUB_CLIENT_INVALID_ARG);
  // A request for the twin without a callback is refused, since there would be no one to give the
  // answer to.
  EXPECT_EQ(IoTHubDeviceClient_LL_GetTwinAsync(d.client, nullptr, nullptr), IOTHUB_CLIENT_INVALID_ARG);
  bool on = true;
  EXPECT_EQ(IoTHubDeviceClient_LL_SetOption(d.client, OPTION_AUTO_URL_ENCODE_DECODE, &on), IOTHUB_CLIENT_OK);
  IoTHubDeviceClient_LL_Destroy(d.client);
  // The three patches taken are each failed once by Destroy.
  EXPECT_EQ(d.log, (std::vector<std::string>{"reported 0", "reported 0", "reported 0"}));
}

TEST(HubDeviceCalls, DestroyFailsEveryWaitingRequestOnceInOrderWhateverTheCallbacksCall) {
  for (bool destroy : {false, true}) {
    // A new object for each round: its destructor ends the capture of stderr before the next
    // start() begins one.
    DeviceCalls d;
    d.start();
    d.destroy_in_callback = destroy;
    d.ask_in_callback = true;
    const unsigned char patch[] = "{\"a\":1}";
    ASSERT_EQ(IoTHubDeviceClient_LL_GetTwinAsync(d.client, DeviceCalls::twin, &d), IOTHUB_CLIENT_OK);
    ASSERT_EQ(IoTHubDeviceClient_LL_SendReportedState(d.client, patch, 7, DeviceCalls::reported, &d), IOTHUB_CLIENT_OK);
    ASSERT_EQ(IoTHubDeviceClient_LL_GetTwinAsync(d.client, DeviceCalls::twin, &d), IOTHUB_CLIENT_OK);
    // This registers a standing callback and is not a request, so Destroy owes it nothing. It
    // shares its function with the two requests, and a call to it would show up as a third twin
    // entry.
    ASSERT_EQ(IoTHubDeviceClient_LL_SetDeviceTwinCallback(d.client, DeviceCalls::twin, &d), IOTHUB_CLIENT_OK);
    IoTHubDeviceClient_LL_DoWork(d.client);  // NO_NETWORK: nothing is answered, nothing failed yet
    EXPECT_TRUE(d.log.empty());
    IoTHubDeviceClient_LL_Destroy(d.client);
    // The order is by kind first: both twin requests, then the patch, although the patch was
    // queued between them. Within the twin requests the order cannot be seen, as their entries are
    // alike.
    EXPECT_EQ(d.log, (std::vector<std::string>{"twin DEVICE_TWIN_UPDATE_COMPLETE null 0",
                                               "twin DEVICE_TWIN_UPDATE_COMPLETE null 0", "reported 0"}))
        << "destroy in callback: " << destroy;
  }
}

TEST(HubDeviceCalls, CallbacksAreRefusedOnceDestroyIsAskedForAndNullHandlesAreArguments) {
  // With no client at all the answer is INVALID_ARG, while a client that is being destroyed
  // answers ERROR, as the status callback below shows. A caller can tell the two situations apart
  // by that.
  EXPECT_EQ(IoTHubDeviceClient_LL_SetDeviceMethodCallback(nullptr, nullptr, nullptr), IOTHUB_CLIENT_INVALID_ARG);
  EXPECT_EQ(IoTHubDeviceClient_LL_SetDeviceTwinCallback(nullptr, nullptr, nullptr), IOTHUB_CLIENT_INVALID_ARG);
  EXPECT_EQ(IoTHubDeviceClient_LL_SetMessageCallback(nullptr, nullptr, nullptr), IOTHUB_CLIENT_INVALID_ARG);
  DeviceCalls d;
  d.start();
  // Makes the waiting twin callback call Destroy once more while the client is already being taken
  // down, on top of the call made from the status callback.
  d.destroy_in_callback = true;
  ASSERT_EQ(IoTHubDeviceClient_LL_GetTwinAsync(d.client, DeviceCalls::twin, &d), IOTHUB_CLIENT_OK);
  // A status callback that asks for Destroy: the calls made after it inside DoWork are refused.
  IoTHubDeviceClient_LL_SetConnectionStatusCallback(
      d.client,
      [](IOTHUB_CLIENT_CONNECTION_STATUS, IOTHUB_CLIENT_CONNECTION_STATUS_REASON, void* self) {
        auto* calls = static_cast<DeviceCalls*>(self);
        IoTHubDeviceClient_LL_Destroy(calls->client);
        // Passing null would only clear a callback, and even that is refused once Destroy has been
        // asked for.
        EXPECT_EQ(IoTHubDeviceClient_LL_SetDeviceMethodCallback(calls->client, nullptr, nullptr), IOTHUB_CLIENT_ERROR);
        EXPECT_EQ(IoTHubDeviceClient_LL_SetMessageCallback(calls->client, nullptr, nullptr), IOTHUB_CLIENT_ERROR);
        EXPECT_EQ(IoTHubDeviceClient_LL_GetTwinAsync(calls->client, DeviceCalls::twin, self), IOTHUB_CLIENT_ERROR);
        calls->log.push_back("destroy asked");
      },
      &d);
  IoTHubDeviceClient_LL_DoWork(d.client);  // the client is gone when this returns
  // "destroy asked" comes first, so the waiting request is failed only after the status callback
  // has returned. The twin entry appears once, which shows that the extra Destroy from inside it
  // had no effect.
  EXPECT_EQ(d.log, (std::vector<std::string>{"destroy asked", "twin DEVICE_TWIN_UPDATE_COMPLETE null 0"}));
}

}  // namespace
