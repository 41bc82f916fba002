#include "radio/radio_owner.hpp"
#include "service/api_schemas.hpp"
#include "service/service_core.hpp"
#include "service/shared_status.hpp"

namespace quillmere {

void register_status_routes(http::Router& router, const std::shared_ptr<RadioOwner>& radio, const std::string& rig_name,
                            std::shared_ptr<const CountryData> country) {
  register_status_routes(router, std::make_shared<SharedStatus>(radio, rig_name, std::move(country)));
}

void register_status_routes(http::Router& router, const std::shared_ptr<SharedStatus>& status) {
  constexpr auto FEED_INTERVAL = std::chrono::milliseconds(1000);
  add_api_schemas(router);
  router.add({.method = "GET",
              .path = "/api/v1/status",
              .summary = "Station status: radio link state, dial frequency and meters",
              .answers = {ok_answer("StationStatus", "The status of the moment; an unreachable radio reads as "
                                                     "disconnected"),
                          http::busy_answer(RadioOwner::BUSY_DETAIL)},
              // Requests that arrive while a read is in flight share it.
              .async_handler = [status](const http::Request&, http::Reply reply) {
                status->get(std::chrono::milliseconds(0), [reply](const std::optional<std::string>& text) {
                  if (!text) return reply(http::Response::busy(RadioOwner::BUSY_DETAIL));
                  reply(http::Response::text(*text, "application/json"));
                });
              }});
  // One status a second for every client: a client takes the text read in the last second.
  router.add_feed({.path = "/api/v1/live",
                   .message =
                       [status, FEED_INTERVAL](http::FeedReply reply) {
                         status->get(FEED_INTERVAL, [status, reply](const std::optional<std::string>& text) {
                           reply(text ? *text : status->last_text());
                         });
                       },
                   .interval = FEED_INTERVAL,
                   .summary = "The station status once a second",
                   .message_schema = "StationStatus",
                   .description = "A WebSocket (GET with Upgrade): once a second a text message holding the "
                                  "station status, the same object as GET /api/v1/status; messages from the "
                                  "client are not read"});
}

}  // namespace quillmere
