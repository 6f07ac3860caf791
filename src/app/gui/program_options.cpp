/*
 * Builds the database and key file paths: an empty folder option gives the default path, otherwise
 * that default's file name is placed in the chosen folder.
 */
#include "app/gui/program_options.h"

#include "app/secret_box.h"
#include "app/store.h"

namespace korvex {

std::filesystem::path ProgramOptions::database_path() const {
  if (database_folder.empty()) return default_database_path();
  return database_folder / "pexor.DB";
}

std::filesystem::path ProgramOptions::key_path() const {
  if (key_folder.empty()) return SecretBox::default_key_path();
  return key_folder / SecretBox::default_key_path().filename();
}

}  // namespace korvex
