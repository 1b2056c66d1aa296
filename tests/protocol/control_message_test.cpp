/*
 * Pins the exact JSON of the tunnel control messages in both directions. The writing tests compare
 * whole strings, so key order and spacing count. The reading tests pass tables of JSON texts to
 * one templated checker, which decodes each text and compares either the resulting value or the
 * complete error text with its line and column. Records can be read from an object with named keys
 * or from an array with the values in declaration order, and the tables cover both. One service,
 * held as a value and as its JSON text, is shared by the writing and reading tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "protocol/protocol.hpp"

namespace {

using namespace quillet::protocol;
using Auth = TunnelControlRequest::AuthorizeServices;

// Describes the same service as WEB_JSON below, so a field changed here has to change there as
// well.
const ServiceDescriptor WEB{"web", ServiceProtocol::Tcp, 8080, 18080, true};
// Keys stand in declaration order without spaces because the writing test splices this text into
// its expected output. The reading tests splice it into their input, where key order would not
// matter.
const std::string WEB_JSON =
    R"({"name":"web","protocol":"tcp","source_port":8080,"local_port":18080,"requires_password":true})";

// Nothing is left out for being empty: an empty credential list is written as [] and a blank
// password as "".
TEST(ControlMessageWrite, CompactInDeclarationOrder) {
  EXPECT_EQ(*json::to_json(TunnelControlRequest::list_services()), R"({"operation":"list_services"})");
  EXPECT_EQ(*json::to_json(TunnelControlRequest::authorize_services({})),
            R"({"operation":"authorize_services","credentials":[]})");
  EXPECT_EQ(*json::to_json(TunnelControlRequest::authorize_services({{"web", "pw"}, {"dns", ""}})),
            R"({"operation":"authorize_services","credentials":[{"name":"web","password":"pw"},)"
            R"({"name":"dns","password":""}]})");
  // An absent message is written as null instead of dropping the key, so a success and a failure
  // carry the same three keys. Port 0 and false are written like other values.
  EXPECT_EQ(*json::to_json(TunnelControlResponse::success({WEB, {"dns", ServiceProtocol::Both, 53, 0, false}})),
            R"({"ok":true,"message":null,"services":[)" + WEB_JSON +
                R"(,{"name":"dns","protocol":"both","source_port":53,"local_port":0,"requires_password":false}]})");
  EXPECT_EQ(*json::to_json(TunnelControlResponse::failure("未授权的服务: web")),
            R"({"ok":false,"message":"未授权的服务: web","services":[]})");
}

TEST(ControlMessageWrite, MinimalEscapes) {
  std::string tricky = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é中😀";
  EXPECT_EQ(*json::to_json(ServiceCredential{tricky, ""}),
            "{\"name\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é中😀\",\"password\":\"\"}");
  // The exact text above shows only what the writer does; reading it back shows that the reader
  // undoes each of these escapes, here in both fields at once.
  auto back = json::from_json<ServiceCredential>(*json::to_json(ServiceCredential{tricky, tricky}));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->name, tricky);
  EXPECT_EQ(back->password, tricky);
}

// A protocol has two spellings: the display form from fmt (TCP, Both) and the JSON form (tcp,
// both). Mixing them up would put text on the wire that the reader rejects.
TEST(ServiceProtocolText, DisplayAndJson) {
  EXPECT_EQ(fmt::format("{}", ServiceProtocol::Tcp), "TCP");
  EXPECT_EQ(fmt::format("{}", ServiceProtocol::Udp), "UDP");
  EXPECT_EQ(fmt::format("{}", ServiceProtocol::Both), "Both");
  EXPECT_EQ(json_text(ServiceProtocol::Both), "both");
  EXPECT_EQ(service_protocol_from_text("udp"), ServiceProtocol::Udp);
  // Parsing is case-sensitive, so the display form does not parse back; an unknown text gives
  // nullopt.
  EXPECT_EQ(service_protocol_from_text("UDP"), std::nullopt);
}

// A decoding case: the JSON text and either the expected value or the reader's full error.
template <class T>
struct Case {
  std::string json;
  // The alternative held decides what is expected: a T means the text must decode, a string means
  // it must fail with that text. T therefore cannot be std::string, since std::get_if by type
  // needs the type to occur once.
  std::variant<T, std::string> expected;
};

// Returns void because the ASSERT macros leave the function with a plain return. A failed ASSERT
// thus skips the rest of the table, while a failed EXPECT goes on to the next case; the trace
// names the JSON text in either event.
template <class T>
void check(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = json::from_json<T>(c.json);
    if (const T* want = std::get_if<T>(&c.expected)) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), std::get<std::string>(c.expected));
    }
  }
}

// The operation key selects the variant and may come after the credentials, so credentials met
// first must be kept until the operation is known. Their shape matters only for
// authorize_services: the number 7 and a repeated key pass in a list request.
TEST(ControlRequestRead, ObjectForm) {
  const auto list = TunnelControlRequest::list_services();
  const auto auth = TunnelControlRequest::authorize_services({{"web", "pw"}});
  // Columns count from 1 and name the last character taken in. A missing field is reported at the
  // closing brace: {"operation":"authorize_services"} is 34 characters long, hence column 34. A
  // duplicate is reported at the end of the second key, before its value is read: the second
  // "operation" ends at column 40. A wrong type or an unknown variant is reported at the end of
  // the value.
  check<TunnelControlRequest>({
      {R"({"operation":"list_services"})", list},
      {R"({"operation":"authorize_services","credentials":[{"name":"web","password":"pw"}]})", auth},
      {R"({"credentials":[{"name":"web","password":"pw"}],"operation":"authorize_services"})", auth},
      {R"({"x":1,"credentials":[["web","pw"]],"y":{"z":[]},"operation":"authorize_services"})", auth},
      {R"({"operation":"authorize_services","credentials":[{"password":"pw","extra":null,"name":"web"}]})", auth},
      // A list request ignores whatever else it carries.
      {R"({"operation":"list_services","credentials":[{"name":"web","password":"pw"}]})", list},
      {R"({"credentials":7,"operation":"list_services","credentials":null})", list},
      {R"({"operation":"authorize_services"})", "missing field `credentials` at line 1 column 34"},
      {R"({})", "missing field `operation` at line 1 column 2"},
      {R"({"credentials":[]})", "missing field `operation` at line 1 column 18"},
      {R"({"operation":"list_services","operation":"list_services"})",
       "duplicate field `operation` at line 1 column 40"},
      {R"({"operation":"authorize_services","credentials":[],"credentials":[]})",
       "duplicate field `credentials` at line 1 column 68"},
      {R"({"operation":"authorize_services","credentials":[{"name":"a","name":"b","password":""}]})",
       "duplicate field `name` at line 1 column 67"},
      {R"({"operation":"authorize_services","credentials":[{"name":"a"}]})",
       "missing field `password` at line 1 column 61"},
      {R"({"operation":"authorize_services","credentials":null})",
       "invalid type: null, expected a sequence at line 1 column 52"},
      {R"({"operation":"authorize_services","credentials":[{"name":"a","password":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 73"},
      {R"({"operation":"List_services"})",
       "unknown variant `List_services`, expected `list_services` or `authorize_services` at line 1 column 28"},
      {R"({"operation":null})", "invalid type: null, expected variant identifier at line 1 column 17"},
      {R"({"Operation":"list_services"})", "missing field `operation` at line 1 column 29"},
      {R"("list_services")",
       "invalid type: string \"list_services\", expected internally tagged enum TunnelControlRequest at line 1 "
       "column 15"},
      {"null", "invalid type: null, expected internally tagged enum TunnelControlRequest at line 1 column 4"},
  });
}

// In the array form the first element is the operation and the variant's own fields follow by
// position. The length in an error leaves the operation out, so ["authorize_services"] has length
// 0 where 1 element is expected.
TEST(ControlRequestRead, ArrayForm) {
  // Surplus elements are not skipped as unknown keys are. The reader wants the closing bracket
  // after the last field and reports the first character of the extra value: in
  // ["list_services",[]] that is the second bracket, at column 18.
  check<TunnelControlRequest>({
      {R"(["list_services"])", TunnelControlRequest::list_services()},
      {R"(["authorize_services",[["web","pw"],{"name":"dns","password":""}]])",
       TunnelControlRequest::authorize_services({{"web", "pw"}, {"dns", ""}})},
      {R"([])", "missing field `operation` at line 1 column 2"},
      {R"(["list_services",[]])", "trailing characters at line 1 column 18"},
      {R"(["authorize_services"])",
       "invalid length 0, expected struct variant TunnelControlRequest::AuthorizeServices with 1 element at line 1 "
       "column 22"},
      {R"(["authorize_services",[],[]])", "trailing characters at line 1 column 26"},
      {R"(["authorize_services",[["web"]]])",
       "invalid length 1, expected struct ServiceCredential with 2 elements at line 1 column 30"},
      {R"(["authorize_services",[["web","pw","x"]]])", "trailing characters at line 1 column 36"},
  });
}

// In an object only ok is required: a missing message reads as nullopt and missing services as an
// empty list. An explicit null is accepted for message but is a type error for services.
TEST(ControlResponseRead, FieldsAndDefaults) {
  const TunnelControlResponse ok_empty{true, std::nullopt, {}};
  // By position the defaults differ from the object form. [true,null] may leave out the services,
  // but [true] fails with length 1, although {"ok":true} is accepted without a message.
  check<TunnelControlResponse>({
      {R"({"ok":true,"message":null,"services":[]})", ok_empty},
      {R"({"ok":true})", ok_empty},
      {R"({"services":[],"ok":true})", ok_empty},
      {R"({"ok":false,"message":"拒绝"})", TunnelControlResponse{false, "拒绝", {}}},
      {R"({"ok":true,"services":[)" + WEB_JSON + "]}", TunnelControlResponse{true, std::nullopt, {WEB}}},
      {R"({"ok":true,"future":{"a":[1,2,{"b":null}],"c":"d"},"message":null})", ok_empty},
      // Keys the record does not know are skipped, however often they occur.
      {R"({"ok":true,"future":1,"future":2})", ok_empty},
      {R"({"message":null,"services":[]})", "missing field `ok` at line 1 column 30"},
      {R"({"ok":true,"services":null})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":true,"message":null,"message":"x"})", "duplicate field `message` at line 1 column 35"},
      {R"({"ok":true,"services":[],"services":[]})", "duplicate field `services` at line 1 column 35"},
      {R"({"ok":null})", "invalid type: null, expected a boolean at line 1 column 10"},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ok":true,"message":5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"OK":true})", "missing field `ok` at line 1 column 11"},
      {R"([])", "invalid length 0, expected struct TunnelControlResponse with 3 elements at line 1 column 2"},
      {R"([true])", "invalid length 1, expected struct TunnelControlResponse with 3 elements at line 1 column 6"},
      {R"([true,null])", ok_empty},
      {R"([false,"no",[]])", TunnelControlResponse{false, "no", {}}},
      {R"([true,null,[)" + WEB_JSON + "]]", TunnelControlResponse{true, std::nullopt, {WEB}}},
      {R"([true,null,[],1])", "trailing characters at line 1 column 15"},
      {R"(true)", "invalid type: boolean `true`, expected struct TunnelControlResponse at line 1 column 4"},
  });
}

TEST(ServiceDescriptorRead, FieldsPortsAndProtocol) {
  // Both arguments are raw JSON, so a string value must bring its own quotes. The protocol value
  // starts at column 26; after the five characters of "tcp" the source port starts at column 46,
  // which is why 65536 is reported at column 50.
  auto with = [](std::string protocol, std::string source = "8080") {
    return R"({"name":"web","protocol":)" + protocol + R"(,"source_port":)" + source +
           R"(,"local_port":18080,"requires_password":true})";
  };
  ServiceDescriptor udp = WEB;
  udp.protocol = ServiceProtocol::Udp;
  ServiceDescriptor port0 = WEB;
  port0.source_port = 0;
  // 65535 is the largest value a u16 holds; the table pairs it with 65536, the first one refused.
  ServiceDescriptor port_max = WEB;
  port_max.source_port = 65535;
  // The protocol may be a string or an object with one key whose value is null. The key count is
  // checked only after the whole object is read, so two keys fail at its closing brace, column 48,
  // even if they are the same. Ports must be written as integers: 80.0 and 8e1 are refused though
  // their value is whole, -0 counts as floating point, and a number of 23 digits is read as the
  // float 1e+23 before being refused.
  check<ServiceDescriptor>({
      {WEB_JSON, WEB},
      {R"({"requires_password":true,"local_port":18080,"source_port":8080,"protocol":"tcp","name":"web","x":[]})",
       WEB},
      {R"(["web","tcp",8080,18080,true])", WEB},
      {R"(["web","tcp",8080,18080])",
       "invalid length 4, expected struct ServiceDescriptor with 5 elements at line 1 column 24"},
      {R"(["web","tcp",8080,18080,true,1])", "trailing characters at line 1 column 30"},
      {with(R"("udp")"), udp},
      {with(R"({"udp":null})"), udp},
      {with(R"( { "udp" : null } )"), udp},
      {with(R"("TCP")"), "unknown variant `TCP`, expected one of `tcp`, `udp`, `both` at line 1 column 30"},
      {with(R"("")"), "unknown variant ``, expected one of `tcp`, `udp`, `both` at line 1 column 27"},
      {with(R"({"UDP":null})"), "unknown variant `UDP`, expected one of `tcp`, `udp`, `both` at line 1 column 31"},
      {with(R"({"udp":1})"), "invalid type: integer `1`, expected unit variant at line 1 column 33"},
      {with(R"({"udp":null,"tcp":null})"), "invalid length 2, expected map with a single key at line 1 column 48"},
      {with(R"({"udp":null,"udp":null})"), "invalid length 2, expected map with a single key at line 1 column 48"},
      {with(R"({})"), "invalid length 0, expected map with a single key at line 1 column 27"},
      {with("1"), "invalid type: integer `1`, expected enum ServiceProtocol at line 1 column 26"},
      {with("null"), "invalid type: null, expected enum ServiceProtocol at line 1 column 29"},
      {with(R"(["udp"])"), "invalid type: sequence, expected enum ServiceProtocol at line 1 column 26"},
      {with(R"("udp")", "0"), [&] {
         // Port 0 is within the range of u16, so reading accepts it.
         ServiceDescriptor d = udp;
         d.source_port = 0;
         return d;
       }()},
      {with(R"("tcp")", "65535"), port_max},
      {with(R"("tcp")", "65536"), "invalid value: integer `65536`, expected u16 at line 1 column 50"},
      {with(R"("tcp")", "-1"), "invalid value: integer `-1`, expected u16 at line 1 column 47"},
      {with(R"("tcp")", "-0"), "invalid type: floating point `-0.0`, expected u16 at line 1 column 47"},
      {with(R"("tcp")", "80.0"), "invalid type: floating point `80.0`, expected u16 at line 1 column 49"},
      {with(R"("tcp")", "8e1"), "invalid type: floating point `80.0`, expected u16 at line 1 column 48"},
      {with(R"("tcp")", "99999999999999999999999"),
       "invalid type: floating point `1e+23`, expected u16 at line 1 column 68"},
      {with(R"("tcp")", R"("80")"), "invalid type: string \"80\", expected u16 at line 1 column 49"},
      {with(R"("tcp")", "080"), "invalid number at line 1 column 47"},
      {R"({"name":"web","protocol":"tcp","source_port":8080,"local_port":18080})",
       "missing field `requires_password` at line 1 column 69"},
      {R"({"protocol":"tcp","source_port":8080,"local_port":18080,"requires_password":true})",
       "missing field `name` at line 1 column 81"},
      {R"({"name":"web","name":"web"})", "duplicate field `name` at line 1 column 20"},
      {R"({"name":"web","protocol":"tcp","protocol":"tcp"})", "duplicate field `protocol` at line 1 column 41"},
      {R"({"name":"web","protocol":"tcp","source_port":1,"local_port":1,"requires_password":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 87"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"Name":"web"})", "missing field `name` at line 1 column 14"},
  });
  (void)port0;
}

}  // namespace
