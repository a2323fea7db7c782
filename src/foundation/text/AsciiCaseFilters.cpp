/*
 * Supplies the single shared instance of each case filter, constructed on its first use.
 */
#include "foundation/text/AsciiCaseFilters.h"

namespace Ascii {

CaseLoweringFilter& CaseLoweringFilter::Instance() {
  static CaseLoweringFilter instance;
  return instance;
}

CaseRaisingFilter& CaseRaisingFilter::Instance() {
  static CaseRaisingFilter instance;
  return instance;
}

}  // namespace Ascii
