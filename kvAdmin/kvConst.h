// The captions and descriptions of the administration pages, and the messages the
// application module gives, as the pages and their registrations use them.
#pragma once

namespace kv {

inline constexpr const char* SHomeCaption = "Home";
inline constexpr const char* SHomeDescription = "Welcome to Tavenor Administration";
inline constexpr const char* SLoginCaption = "Login";
inline constexpr const char* SManageUsersCaption = "Users";
inline constexpr const char* SManageUsersDescription = "Add, delete and modify users";
inline constexpr const char* SRegisterCaption = "Register";
inline constexpr const char* SManageHelpCaption = "Help Sites";
inline constexpr const char* SManageHelpDescription = "Add, delete and modify online help sites";
inline constexpr const char* SEditHelpCaption = "Help Site Properties";
inline constexpr const char* SEditHelpDescription = "Modify properties of a help site";
inline constexpr const char* SUploadHelpCaption = "Upload Files";
inline constexpr const char* SUploadHelpDescription = "Upload files to a help site";
inline constexpr const char* SEditThemeCaption = "Themes";
inline constexpr const char* SEditThemeDescription = "Manage look & feel schemes for help sites";
inline constexpr const char* SUploadThemeCaption = "Upload Theme Art Files";
inline constexpr const char* SUploadThemeDescription = "Upload files to a theme design art";

inline constexpr const char* SAccountDisabled = "Your account is temporarily disabled";
inline constexpr const char* SInvalidEMail = "Your email address is not valid";
inline constexpr const char* SUserExists = "The user \"%s\" already exists. Please choose another name.";

}  // namespace kv
