/*
 * Turns failures into sentences for the user. Scanner errors are chosen by their kind and, for
 * SANE errors, by status; save and import errors arrive as plain text and are recognised by the
 * phrases they contain. Those text checks run in a fixed order and the first match wins, so
 * rewording a message elsewhere can change which sentence appears here.
 */
#include "scan/friendly.hpp"

#include <fmt/format.h>

#include "roll/roll_commands.hpp"
#include "scan/text.hpp"

namespace app_lib::scan {

namespace {

using film_scanner::types::SaneStatus;
using film_scanner::types::ScanError;
using film_scanner::types::ScanErrorKind;

// The placeholder takes the error's own text. Because the string goes through `fmt::runtime`, a
// malformed placeholder is not caught at compile time and throws when the sentence is built.
constexpr std::string_view STOPPED_RESPONDING =
    "The scanner stopped responding. Check the USB cable, switch the scanner off and on, then try again. ({})";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// These are the English system texts for EACCES, EPERM and EROFS, matched with exact case anywhere
// in the message.
bool refused(std::string_view text) {
  return contains(text, "Permission denied") || contains(text, "Operation not permitted") ||
         contains(text, "Read-only file system");
}

}  // namespace

std::string friendly(const ScanError& error) {
  // There is no default here, which lets a compiler with switch warnings point out a newly added
  // kind. A value outside the listed kinds reaches the return after the switch.
  switch (error.kind) {
    case ScanErrorKind::HelperUnavailable:
    case ScanErrorKind::AuthRejected:
      return "Vantrel couldn't start its scanner component. Try again, or restart Vantrel.";
    case ScanErrorKind::Protocol:
    case ScanErrorKind::Io:
      return fmt::format(fmt::runtime(STOPPED_RESPONDING), error.to_string());
    case ScanErrorKind::Sane:
      // Every path of this inner switch returns, its default included, so control cannot fall
      // through into the `NoDevice` case.
      switch (error.status) {
        case SaneStatus::DeviceBusy:
          return "The scanner is busy. Wait a moment, or quit other scanning apps (VueScan, SilverFast, Plustek's "
                 "own software), then try again.";
        case SaneStatus::Jammed:
        case SaneStatus::NoDocs:
          return "The scanner couldn't find film to scan. Check that the film holder is pushed in and a frame has "
                 "clicked into place, then try again.";
        case SaneStatus::CoverOpen:
          return "The scanner reports that it is open. Check the film holder and the scanner, then try again.";
        case SaneStatus::NoMem:
          return "The scanner ran out of memory. Try the Quick setting, or switch the scanner off and on, then try "
                 "again.";
        case SaneStatus::AccessDenied:
          // On Linux a refused open is the device node's permissions, which a
          // restart does not change.
          return "The scanner's device permissions don't let Vantrel use it. Add your user to the \"scanner\" "
                 "group, log out and back in, then try again.";
        default:
          return fmt::format(fmt::runtime(STOPPED_RESPONDING), error.to_string());
      }
    case ScanErrorKind::NoDevice:
      return std::string(NO_SCANNER);
    case ScanErrorKind::Unsupported:
      return "Your scanner doesn't support this quality setting. Choose the other quality and try again.";
    case ScanErrorKind::Cancelled:
      return std::string(SCAN_CANCELLED);
    case ScanErrorKind::Tiff:
      return fmt::format("The scan didn't work. Switch the scanner off and on, then try again. ({})",
                         error.to_string());
  }
  return fmt::format(fmt::runtime(STOPPED_RESPONDING), error.to_string());
}

std::string friendly_save_error(std::string_view text) {
  // Tested first because these messages are already written for the user; they go back unchanged,
  // without the closing reassurance added below.
  if (text.starts_with("There are no photos") || contains(text, "is missing from the scans")) {
    return std::string(text);
  }
  std::string_view reason = "Something went wrong while saving. Please try again.";
  // Order decides when several phrases occur: a text with both "No space left" and "Permission
  // denied" is reported as lack of space. A text that matches nothing keeps the general reason
  // above.
  if (contains(text, "No space left")) {
    reason = "There isn't enough free space there. Free up some space or choose another place.";
  } else if (refused(text) || contains(text, roll::NOT_A_FULL_PATH) || contains(text, roll::NO_FOLDER_GIVEN)) {
    reason = "Vantrel can't save in that folder. Click Change and choose another folder, such as Pictures.";
  } else if (contains(text, "No such file")) {
    reason = "That folder couldn't be found. If it's on an external drive, check it's plugged in, or choose another "
             "folder.";
  }
  return fmt::format("{} Your scans are safe; nothing was saved.", reason);
}

std::string friendly_import_error(std::string_view path, std::string_view text) {
  const std::string name = file_name_text(path);
  // This text already explains the cause, so it follows the file name whole and no full stop is
  // added.
  if (text.starts_with("Couldn't read the iPhone photo")) {
    return fmt::format("Couldn't import {}: {}", name, text);
  }
  // A roll folder the page should never have sent: the file is not at fault.
  if (contains(text, roll::NOT_A_FULL_PATH) || contains(text, roll::NO_FOLDER_GIVEN)) {
    return std::string(text);
  }
  // Each reason is a fragment without a full stop, since the format at the end supplies the file
  // name before it and the stop after it. A new reason has to keep that shape.
  std::string_view reason = "Vantrel can't read it as a photo. The file may be damaged, empty, or a kind it doesn't know";
  if (contains(text, "No space left")) {
    reason = "the disk is full";
  } else if (refused(text)) {
    reason = "Vantrel isn't allowed to use that folder or file";
  } else if (contains(text, "No such file")) {
    reason = "it couldn't be found (if it's on an external drive, check it's plugged in)";
  }
  return fmt::format("Couldn't import {}: {}.", name, reason);
}

}  // namespace app_lib::scan
