// The names of the five pages of kvShell: the second segment of a request's path names
// the page; names are compared exactly, with regard to case.
#pragma once

namespace kv {

inline constexpr char kvPageContents[] = "__kvTOC";
inline constexpr char kvPageIndex[] = "__kvIndex";
inline constexpr char kvPageSearch[] = "__kvSearch";
inline constexpr char kvPageTopics[] = "__kvTopics";
// Theme files, the about page and the redirect to the main help site.
inline constexpr char kvPageResources[] = "__kvResources";

}  // namespace kv
