#pragma once
// Detaching Codex providers from managed ChatGPT accounts that were signed out or deleted: the
// binding leaves the metadata, the stored Codex login is emptied, and an uncategorised provider
// that runs on the official login becomes an official card. Called by the sign-in centre.

#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"
#include "models/provider.hpp"

namespace tallowby::database::dao {

// Whether a Codex provider runs on the official sign-in. The provider layer owns that rule; its
// caller passes it in (an empty function answers no).
using CodexOfficialAuthTest = std::function<bool(const models::Provider&)>;

// Detaches every Codex provider bound (source "managed_account", provider "codex_oauth") to one
// of the given account ids (compared after trimming white space), all in one transaction: every
// matching provider is detached, or none. Returns the detached provider ids in id order. An
// empty list returns at once without touching the database.
Result<std::vector<std::string>> detach_codex_managed_accounts(
    const Database& db, const std::vector<std::string>& account_ids,
    const CodexOfficialAuthTest& uses_codex_official_auth);

}  // namespace tallowby::database::dao
