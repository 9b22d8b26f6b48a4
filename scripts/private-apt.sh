# Sourced by the scripts that take a package from a Debian suite the machine does not use (libssh's
# source from testing, the OpenSSH client from bookworm-backports). apt then reads only a sources
# list and package lists of our own, in a folder of our own: the machine's apt configuration and
# its package lists stay as they are.
#
#   private_apt_init DIR 'deb-src URI SUITE COMPONENT' ...
# writes DIR/sources.list with those lines (each signed by Debian's archive keyring) and fills the
# array private_apt with the options that point apt-get at it. private_apt_update refreshes the
# lists when they are older than a day or missing.

private_apt_init() {
  local dir=$1 line
  shift
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/sources.list.new"
  for line in "$@"; do
    read -r type uri rest <<<"$line"
    echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $rest" \
      >>"$dir/sources.list.new"
  done
  mv "$dir/sources.list.new" "$dir/sources.list"
  private_apt=(
    -o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
    -o Dir::State::status=/var/lib/dpkg/status -o APT::Sandbox::User=root
  )
  private_apt_dir=$dir
}

private_apt_update() {
  local stamp=$private_apt_dir/updated
  if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
    apt-get "${private_apt[@]}" update -q >/dev/null
    touch "$stamp"
  fi
}
