#pragma once
// The public skills directory's search: one GET of "/api/search" through the global client, its
// strict answer, and each hit turned into an entry the install dialog can offer (a hit whose
// source is not one valid "owner/repository" is dropped). Holds no lock of the skills feature.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/skill_repo_records.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::skills {

std::optional<models::SkillsShSearchHit> skills_sh_hit_to_entry(const models::SkillsShApiSkill& hit);
// `origin` is the directory's "https://host"; the request is bounded by `timeout`.
std::string skills_search_url(std::string_view origin, std::string_view query,
                              std::uint64_t limit, std::uint64_t offset);
Result<models::SkillsShSearchResponse> skills_search_result(std::string_view body);

awaitable<Result<models::SkillsShSearchResponse>> search_skills_sh(
    ::tallowby::proxy::HttpClient& client, std::string origin, std::string query, std::uint64_t limit,
    std::uint64_t offset, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tallowby::services::skills
