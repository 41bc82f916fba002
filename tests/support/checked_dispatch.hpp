// In-process answers of a route table, each checked against the table's own API description
// (answer_contract.hpp): a test that dispatches through this fails when an answer is not the
// one the description promises.
#pragma once

#include <cctype>
#include <string>

#include "http/router.hpp"
#include "support/answer_contract.hpp"

namespace quillmere::test_support {

// router.dispatch(request), with the answer checked against router.openapi(). A streamed
// body is read whole first, as a client reads it.
inline http::Response checked_dispatch(const http::Router& router, http::Request request) {
  CheckedAnswer checked{.method = request.method, .path = request.path};
  http::Response response = router.dispatch(std::move(request));
  if (response.source) {
    while (response.source->next(response.body)) {
    }
    response.source.reset();
  }
  checked.status = response.status;
  checked.headers["content-type"] = response.content_type;
  for (const auto& [name, value] : response.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    checked.headers[lower] = value;
  }
  checked.body = response.body;
  expect_documented(router.openapi(), checked);
  return response;
}

}  // namespace quillmere::test_support
