#pragma once
// The tolerant Base64 reading of a link's encoded parameters (`config`, `content`), as the
// importers of confirmed links receive it: the link's text and the parameter's name in, the
// decoded bytes (not yet checked as UTF-8) or the decoder's own error out.

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::services::deeplink {

using LinkBase64Decoder =
    std::function<Result<std::string>(std::string_view text, std::string_view param_name)>;

}  // namespace tallowby::services::deeplink
