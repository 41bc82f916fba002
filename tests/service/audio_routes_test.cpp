// The audio endpoints answered in-process through the route table.
#include "audio/audio_routes.hpp"

#include <gtest/gtest.h>

#include "audio/audio_service.hpp"
#include "support/checked_dispatch.hpp"
#include "http/router.hpp"
#include "service/components.hpp"

namespace quillmere {
namespace {

http::Request get(const std::string& path) {
  http::Request request;
  request.method = "GET";
  request.path = path;
  return request;
}

class AudioRoutes : public ::testing::Test {
 protected:
  AudioRoutes() : router("a-long-administrator-token") {
    components.audio_service = std::make_shared<AudioSpectrumService>("plughw:CARD=X,DEV=0");
    register_audio_routes(router, *components.audio_service);
  }
  Components components;
  http::Router router;
};

TEST_F(AudioRoutes, AnswerTheRecordsWithoutAuthorisation) {
  struct Case {
    const char* path;
    const char* before;
    const char* why;
  } cases[] = {
      {"/api/v1/audio/spectrum",
       R"({"connected":false,"sequence":0,"sample_rate":48000,"low_hz":100,"high_hz":3500,"bins":[],)"
       R"("peak_dbfs":null,"rms_dbfs":null,"updated_at":null,"error":"Audio capture has not started",)"
       R"("transmit_locked":true})",
       "the spectrum record before capture"},
      {"/api/v1/audio/clear-frequency",
       R"({"connected":false,"sequence":0,"recommendation":null,"transmit_locked":true})",
       "no spectrum yet: no recommendation, still 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const http::Response response = test_support::checked_dispatch(router, get(c.path));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(Json::parse(response.body).dump(), c.before);
  }
}

TEST_F(AudioRoutes, FollowTheLatestAnalysedFrame) {
  components.audio_service->process_frame_(std::string(8192, '\0'));
  const Json spectrum = Json::parse(test_support::checked_dispatch(router, get("/api/v1/audio/spectrum")).body);
  EXPECT_EQ(spectrum["connected"], true);
  EXPECT_EQ(spectrum["sequence"], 1);
  EXPECT_EQ(spectrum["bins"], Json(std::vector<int>(256, 0)));
  EXPECT_EQ(spectrum["peak_dbfs"].dump(), "-120.0");
  EXPECT_TRUE(spectrum["error"].is_null());

  const http::Response clear = test_support::checked_dispatch(router, get("/api/v1/audio/clear-frequency"));
  EXPECT_EQ(Json::parse(clear.body).dump(),
            R"({"connected":true,"sequence":1,"recommendation":{"audio_hz":300,"score":0.0,"occupied_width_hz":120},)"
            R"("transmit_locked":true})");
}

}  // namespace
}  // namespace quillmere
