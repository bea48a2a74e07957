/*
 * Builds the sentinel errors of readRegularFile once, on first use, and hands out the same objects
 * afterwards.
 */
#include "platform/fs.h"

namespace vantrel::platform {

const Error& errNotRegularFile() {
  static const Error err("不是普通文件");
  return err;
}

const Error& errFileTooLarge() {
  static const Error err("文件过大");
  return err;
}

}  // namespace vantrel::platform
