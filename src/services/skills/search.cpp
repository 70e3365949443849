#include "services/skills/search.hpp"

#include <fmt/format.h>

#include <boost/url/url.hpp>

#include "core/deadline.hpp"
#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/upstream_body.hpp"
#include "services/skills/repo_ref.hpp"

namespace tallowby::services::skills {

namespace {

// The answer of a search is a page of hits; anything past this is no answer of the directory.
constexpr std::uint64_t kSearchBodyLimit = 16 * 1024 * 1024;
constexpr std::string_view kPublicGitHubWeb = "https://github.com";

}  // namespace

std::optional<models::SkillsShSearchHit> skills_sh_hit_to_entry(
    const models::SkillsShApiSkill& hit) {
  const auto slash = hit.source.find('/');
  if (slash == std::string::npos || hit.source.find('/', slash + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string owner = hit.source.substr(0, slash);
  const std::string name = hit.source.substr(slash + 1);
  if (!validate_repo_ref(owner, name, "main")) {
    return std::nullopt;
  }
  models::SkillsShSearchHit out;
  out.key = hit.id;
  out.name = hit.name;
  out.directory = hit.skill_id;
  out.repo_owner = owner;
  out.repo_name = name;
  out.repo_branch = "main";
  out.installs = hit.installs;
  out.readme_url = fmt::format("{}/{}/{}", kPublicGitHubWeb, owner, name);
  return out;
}

std::string skills_search_url(std::string_view origin, std::string_view query,
                              std::uint64_t limit, std::uint64_t offset) {
  boost::urls::url u(fmt::format("{}/api/search", origin));
  auto params = u.params();
  params.append({"q", query});
  params.append({"limit", std::to_string(limit)});
  params.append({"offset", std::to_string(offset)});
  return std::string(u.buffer());
}

Result<models::SkillsShSearchResponse> skills_search_result(std::string_view body) {
  auto parsed = models::from_text<models::SkillsShApiResponse>(body);
  if (!parsed) {
    return fail(AppError::message(parsed.error().display()));
  }
  models::SkillsShSearchResponse out;
  for (const models::SkillsShApiSkill& hit : parsed->skills) {
    if (auto entry = skills_sh_hit_to_entry(hit)) {
      out.skills.push_back(std::move(*entry));
    }
  }
  out.total_count = parsed->count;
  out.query = std::move(parsed->query);
  return out;
}

awaitable<Result<models::SkillsShSearchResponse>> search_skills_sh(
    proxy::HttpClient& client, std::string origin, std::string query, std::uint64_t limit,
    std::uint64_t offset, std::chrono::milliseconds timeout) {
  proxy::HttpClientRequest req;
  req.url = skills_search_url(origin, query, limit, offset);
  req.timeout = timeout;
  auto sent = co_await client.send(std::move(req));
  if (!sent) {
    co_return fail(AppError::message(sent.error().text));
  }
  auto body = co_await runtime::within(
      timeout, proxy::collect_upstream_body(std::move(sent->body), kSearchBodyLimit, nullptr));
  if (!body) {
    co_return fail(AppError::message("Operation timed out"));
  }
  if (!*body) {
    co_return fail(AppError::message(body->error().display()));
  }
  co_return skills_search_result((*body)->bytes);
}

}  // namespace tallowby::services::skills
