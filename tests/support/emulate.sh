# Starts a test program (its path and arguments follow) under the emulator
# that VEK_TEST_EMULATOR names with its arguments, or directly when it names
# none: ctest runs every test of a build that is not a cross build through
# this script.
exec ${VEK_TEST_EMULATOR:-} "$@"
