/*
 * Builds a stream's URL path from an output's name and checks such paths; both use the same two
 * predicates, so every path built here passes the check.
 */
#include "serve/mount_path.h"

#include <algorithm>

namespace qv {
namespace {

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

bool IsDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

}  // namespace

std::string MountPathForOutput(std::string_view outputName) {
  if (outputName.empty()) return "/output";
  std::string path = "/";
  path.reserve(1 + outputName.size());
  // Works byte by byte, so distinct names can share a path: "a b" and "a/b" both give "/a_b".
  for (const char c : outputName) path.push_back(IsUnreserved(c) && !IsDotSegment(outputName) ? c : '_');
  return path;
}

bool IsServableMountPath(std::string_view path) {
  // The size test comes first because front() needs a non-empty view.
  if (path.size() < 2 || path.front() != '/') return false;
  const std::string_view segment = path.substr(1);
  return std::all_of(segment.begin(), segment.end(), IsUnreserved) && !IsDotSegment(segment);
}

}  // namespace qv
