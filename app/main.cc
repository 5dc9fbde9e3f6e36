#include "app/corvane.h"

int main(int argc, char** argv) {
  return corvane::Main(argc, argv);
}
