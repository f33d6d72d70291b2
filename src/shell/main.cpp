/*
 * Starts the program and returns run()'s status as exit code.
 */
#include "shell/shell.h"

int main() {
  return tessary::shell::run();
}
