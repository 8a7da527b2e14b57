// How a reference image is used, in the service's form.
#pragma once

#include "records/json/codec.hpp"

namespace zelv_service_client::models::img2_img_mode {

enum class Img2ImgMode { Classic, Unsampling, Guide };

constexpr auto json_description(const Img2ImgMode*) {
  return zelv_records::json::enum_words<Img2ImgMode>({"Classic", "Unsampling", "Guide"});
}

}  // namespace zelv_service_client::models::img2_img_mode
