# The release's targets for the scripts, from packaging/targets.txt (its
# header says what each column means), checked against packaging/arches.txt
# and packaging/tested.txt when sourced: a row the tables do not allow stops
# the script. Sourced.
#   targets [TESTED]: the table's rows, comments left out; with TESTED only
#   the rows tested so. Fields: name toolchain archive arch machine tested.
#   arch_packages: what this machine installs to test the targets'
#   architectures.
pel_targets_py=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../packaging/targets.py")
python3 "$pel_targets_py" rows >/dev/null || exit 1
targets() { python3 "$pel_targets_py" rows ${1:+"$1"}; }
arch_packages() { python3 "$pel_targets_py" packages; }
