#!/usr/bin/env bash
# Sets up a demo on the embedded SQLite database (a space, a project with git enabled, a
# repository, a user and their key) and runs the daemon in the foreground on port 2222.
# A second run reuses what the first made; remove .demo/ to start afresh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target taskoro-git-sshd

demo=$PWD/.demo
mkdir -p "$demo"
[ -f "$demo/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -f "$demo/host_ed25519" -C demo-host
[ -f "$demo/user_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -f "$demo/user_ed25519" -C demo-user

if [ ! -f "$demo/taskoro.db" ]; then
  fingerprint=$(ssh-keygen -l -E md5 -f "$demo/user_ed25519.pub" | awk '{print $2}')
  fingerprint=${fingerprint#MD5:}
  rm -f "$demo/taskoro.db.new"
  sqlite3 -bail "$demo/taskoro.db.new" <schema/sqlite.sql
  sqlite3 -bail "$demo/taskoro.db.new" <<SQL
INSERT INTO space (id, space_key) VALUES (1, 'demo');
INSERT INTO users (id, user_id, space_id, role_type, disabled) VALUES (1, 'demo-user', 1, 255, 0);
INSERT INTO user_ssh_key (user_id, fingerprint) VALUES (1, '$fingerprint');
INSERT INTO project (id, project_key, space_id) VALUES (1, 'DEMO', 1);
INSERT INTO git (project_id, type) VALUES (1, 2);
INSERT INTO repository (id, project_id, name) VALUES (1, 1, 'hello');
INSERT INTO project_user (project_id, user_id) VALUES (1, 1);
SQL
  mv "$demo/taskoro.db.new" "$demo/taskoro.db"
fi

repo=$demo/git/demo/DEMO/hello.git
if [ ! -d "$repo" ]; then
  seed=$(mktemp -d)
  git init -q -b main "$seed"
  echo "Hello from taskoro-git-sshd" >"$seed/README.md"
  git -C "$seed" add README.md
  git -C "$seed" -c user.name=Demo -c user.email=demo@example.com commit -q -m "First commit"
  mkdir -p "$(dirname "$repo")"
  git init -q --bare -b main "$repo.new"
  git -C "$seed" push -q "$repo.new" main
  mv "$repo.new" "$repo"
  rm -rf "$seed"
fi

ssh_options="-i $demo/user_ed25519 -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=$demo/known_hosts"
cat <<EOF

The daemon starts below on port 2222 (monitoring on 127.0.0.1:2223). In another terminal:

  See the greeting:
    ssh -p 2222 $ssh_options demo@localhost

  Clone the demo repository (the clone keeps its ssh command), then push to it:
    git clone -c core.sshCommand="ssh $ssh_options" ssh://demo@localhost:2222/DEMO/hello.git
    cd hello
    echo "A change" >>README.md
    git -c user.name=Demo -c user.email=demo@localhost commit -qam "A change"
    git push

Stop the daemon with Ctrl-C.

EOF
exec build/release/cmd/sshd/taskoro-git-sshd \
  --db-driver sqlite3 --db-name "$demo/taskoro.db" \
  --git-root-path "$demo/git" --private-key-path "$demo/host_ed25519" \
  --git-ssh-port 2222 --git-ssh-monitor-port 2223
