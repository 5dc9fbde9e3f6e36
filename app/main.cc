/*
 * Runs Main within the lifetime of one CurlGlobal, arguments stored first.
 */
#include "app/corvane.h"
#include "app/http.h"
#include "optrune/defaults.h"

int main(int argc, char** argv) {
  optrune::SetProcessArgs(argc, argv);
  const corvane::CurlGlobal curl;
  return corvane::Main();
}
