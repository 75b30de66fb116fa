// The single-row queries of the shared lookups, in one place: the lookups run
// them, and Ask_ahead_for_contributors (ip_parser.h) asks them ahead.
#pragma once

#include <string_view>

// Wiki-wide settings (table "other"), no parameter.
inline constexpr std::string_view kIpViewQuery = "select data from other where name = 'ip_view'";
inline constexpr std::string_view kUserNameViewQuery =
    "select data from other where name = 'user_name_view'";
inline constexpr std::string_view kLanguageQuery = "select data from other where name = 'language'";

// A user's settings (table "user_set"), the user name bound.
inline constexpr std::string_view kAclQuery =
    "select data from user_set where id = ? and name = 'acl'";
inline constexpr std::string_view kLevelQuery =
    "select data from user_set where id = ? and name = 'level'";
inline constexpr std::string_view kExperienceQuery =
    "select data from user_set where id = ? and name = 'experience'";
inline constexpr std::string_view kSubUserNameQuery =
    "select data from user_set where id = ? and name = 'sub_user_name'";
inline constexpr std::string_view kUserNameQuery =
    "select data from user_set where name = 'user_name' and id = ?";
inline constexpr std::string_view kUserTitleQuery =
    "select data from user_set where name = 'user_title' and id = ?";
