// Checks the service's answers against its API description with an outside validator:
// Debian's python3-jsonschema (JSON Schema 2020-12) through tests/support/answer_contract.py,
// one child process per test program that stays up and checks one answer per exchange.
//
// An answer matches when its path and method are documented (or it is the 404 of an unknown
// path, the 405 with Allow of another method, or a refusal of the HTTP layer the document
// lists), its status is one the operation lists, its required headers are there, and its
// body has the documented media type and matches the schema. A problem names the JSON path
// of the mismatch.
//
// Every function is safe on any thread: exchanges with the child take turns.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::test_support {

struct CheckedAnswer {
  std::string method;
  std::string path;  // without the query
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// What does not match in the answer, or empty when it matches `document`.
std::string contract_problem(const nlohmann::ordered_json& document, const CheckedAnswer& answer);

// The same for one message of a live feed against the feed's message schema.
std::string feed_message_problem(const nlohmann::ordered_json& document, const std::string& feed_path,
                                 const std::string& message);

// What of `value` does not match `schema` (a schema of `document`, such as a $ref into its
// components), or empty when it matches. A schema that is not valid JSON Schema 2020-12 is a
// problem too.
std::string schema_problem(const nlohmann::ordered_json& document, const nlohmann::ordered_json& schema,
                           const nlohmann::ordered_json& value);

// Adds a test failure naming the request when the answer does not match.
void expect_documented(const nlohmann::ordered_json& document, const CheckedAnswer& answer);

// The server on 127.0.0.1:`port` is described by `document`: from now on every answer that
// the test client (http_request, websocket_messages) gets from that port is checked, until
// forget_document(port).
void describe_port(int port, nlohmann::ordered_json document);
void forget_document(int port);
// The document registered for `port`; null when none.
nlohmann::ordered_json document_of(int port);

}  // namespace quillmere::test_support
