# The release's targets for the scripts, from packaging/targets.txt (its
# header says what each column means). Sourced.
#   targets [TESTED]: the table's rows, comments left out; with TESTED only
#   the rows tested so. Fields: name toolchain archive arch machine tested.
pel_targets_table=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../packaging/targets.txt")
targets() {
  awk -v how="${1:-}" '!/^#/ && NF {
      if (NF != 6) { print FILENAME ": not six fields: " $0 > "/dev/stderr"; exit 1 }
      if (how == "" || index("," $6 ",", "," how ",")) print
    }' "$pel_targets_table"
}
