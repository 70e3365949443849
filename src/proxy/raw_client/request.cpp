#include "proxy/raw_client/request.hpp"

#include <charconv>
#include <algorithm>
#include <vector>

#include "core/hex.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"

namespace tallowby::proxy::raw_client {
namespace {

bool has_line_break_or_nul(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

ProxyError refused(std::string_view what) {
  return ProxyError::forward_failed(
      fmt::format("Refusing to send a request head containing CR, LF or NUL ({})", what));
}

}  // namespace

OriginalHeaderCases capture_header_cases(std::string_view bytes) {
  OriginalHeaderCases out;
  bytes = bytes.substr(0, kHeaderCasePeekBytes);
  std::size_t eol = bytes.find('\n');
  if (eol == std::string_view::npos) return out;
  std::string_view request_line = bytes.substr(0, eol);
  if (request_line.ends_with('\r')) request_line.remove_suffix(1);
  if (!request_line.ends_with(" HTTP/1.1") && !request_line.ends_with(" HTTP/1.0")) return out;
  std::size_t pos = eol + 1;
  while (out.size() < 128) {
    eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos) break;  // a partial line
    std::string_view line = bytes.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // end of the head
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon))) break;
    std::string_view name = line.substr(0, colon);
    out.push_back({core::ascii_lower(name), std::string(name)});
  }
  return out;
}

std::optional<ProxyError> check_request_head(std::string_view method, std::string_view target,
                                             const HeaderList& headers) {
  if (has_line_break_or_nul(method)) return refused("method");
  if (has_line_break_or_nul(target)) return refused("target");
  for (const auto& h : headers) {
    if (has_line_break_or_nul(h.name)) return refused("header name");
    if (has_line_break_or_nul(h.value)) return refused(fmt::format("header {}", h.name));
  }
  return std::nullopt;
}

std::string encode_raw_request_head(std::string_view method, std::string_view target,
                                    const HeaderList& headers, const OriginalHeaderCases* cases,
                                    std::size_t body_size) {
  const std::size_t n = headers.size();
  std::size_t size = method.size() + target.size() + 64;
  for (const auto& h : headers) size += h.name.size() + h.value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append(method).append(" ").append(target.empty() ? "/" : target).append(" HTTP/1.1\r\n");
  // Per header: whether its value went out, and whether its name is done (a name the tool's
  // record wrote sends no further values).
  std::vector<unsigned char> sent(n, 0), done(n, 0);
  auto finish_name = [&](std::string_view name) {
    for (std::size_t j = 0; j < n; ++j) {
      if (core::ascii_iequals(headers[j].name, name)) done[j] = 1;
    }
  };
  if (cases) {
    for (const auto& c : *cases) {
      if (!is_header_name(c.written)) continue;
      for (std::size_t i = 0; i < n; ++i) {
        if (sent[i] || !core::ascii_iequals(headers[i].name, c.written)) continue;
        append_line(out, c.written, headers[i].value);
        sent[i] = 1;
        finish_name(c.written);
        break;
      }
    }
  }
  bool has_length = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = headers[i].name;
    has_length = has_length || core::ascii_iequals(name, "content-length");
    if (done[i]) continue;
    // This name's values in order, in lower case.
    for (std::size_t j = i; j < n; ++j) {
      if (done[j] || !core::ascii_iequals(headers[j].name, name)) continue;
      done[j] = 1;
      for (char ch : name) out.push_back(core::ascii_lower(ch));
      out.append(": ").append(headers[j].value).append("\r\n");
    }
  }
  if (!has_length) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_size);
    append_line(out, "Content-Length", std::string_view(digits, end));
  }
  out.append("\r\n");
  return out;
}

Resend resend_decision(FailStage stage, bool reused, bool via_proxy, bool any_byte_written) {
  if (reused) {
    if (stage == FailStage::Setup || stage == FailStage::BeforeFirstByte) {
      return Resend::RetryNewConnection;
    }
    if (stage == FailStage::Write && (!via_proxy || !any_byte_written)) {
      return Resend::RetryNewConnection;
    }
    return Resend::Final;
  }
  if (!via_proxy && (stage == FailStage::Setup || stage == FailStage::Write)) {
    return Resend::Fallback;
  }
  return Resend::Final;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = core::hex_digit_value(text[i + 1]);
      int lo = core::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return core::utf8_lossy(out);
}

std::string basic_proxy_credentials(std::string_view user_colon_password) {
  return models::base64_encode(user_colon_password);
}

std::optional<ProxyError> connect_status_verdict(std::string_view status_line) {
  std::string_view line = core::trim_ascii_space(status_line);
  std::size_t sp = line.find_first_of(" \t");
  std::string_view first = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp);
  rest = core::trim_ascii_space(rest);
  std::string_view second = rest.substr(0, rest.find_first_of(" \t"));
  if (first.size() >= 7 && first.starts_with("HTTP/1.") && second.size() == 3) {
    if (second == "200") return std::nullopt;
    if (second == "407") {
      return ProxyError::with_text(ProxyErrorKind::AuthError,
                                   fmt::format("Proxy authentication required (407): {}", line));
    }
  }
  return ProxyError::forward_failed(fmt::format("Proxy CONNECT rejected: {}", line));
}

void ConnectLineReader::feed(std::string_view bytes) {
  if (bytes.empty()) {
    eof_ = true;
  } else {
    buffer_.append(bytes);
  }
}

std::expected<std::optional<std::string>, ProxyError> ConnectLineReader::next_line() {
  std::size_t lf = buffer_.find('\n');
  std::size_t len = lf == std::string::npos ? buffer_.size() : lf + 1;
  if (len > budget_) {
    return std::unexpected(
        ProxyError::forward_failed("Proxy CONNECT response headers exceeded size limit"));
  }
  if (lf == std::string::npos) {
    if (eof_ && !buffer_.empty()) {
      return std::unexpected(
          ProxyError::forward_failed("Proxy closed connection mid-header during CONNECT"));
    }
    return std::optional<std::string>();
  }
  budget_ -= len;
  std::string line = core::utf8_lossy(std::string_view(buffer_).substr(0, len));
  buffer_.erase(0, len);
  return std::optional<std::string>(std::move(line));
}

std::expected<bool, ProxyError> ConnectAnswer::line(const std::optional<std::string>& line) {
  if (!status_seen_) {
    if (!line) {
      return std::unexpected(
          ProxyError::forward_failed("Proxy closed connection before CONNECT status line"));
    }
    status_seen_ = true;
    if (auto refusal = connect_status_verdict(*line)) return std::unexpected(*refusal);
    return false;
  }
  if (!line) {
    return std::unexpected(
        ProxyError::forward_failed("Proxy closed connection before end of CONNECT headers"));
  }
  if (*line == "\n" || *line == "\r\n") return true;
  if (++header_lines_ > 64) {
    return std::unexpected(
        ProxyError::forward_failed("Proxy CONNECT response exceeded maximum header line count"));
  }
  return false;
}

}  // namespace tallowby::proxy::raw_client
