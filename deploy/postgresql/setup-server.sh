#!/bin/bash
# Prepares a PostgreSQL server (Debian 12: postgresql 15) to hold the shared
# training database, intrusion log and rules of a fleet of defended servers.
# Run as root on the database server:
#
#   setup-server.sh --clients 10.0.0.0/24 [--clients CIDR ...]
#                   [--database RMDB] [--role quillmarch] [--auth scram|cert]
#                   [--server-cert server.pem --server-key server.key]
#
# It makes a login role (no superuser, no role or database creation), a
# database the role owns, the citext extension in it, and pg_hba.conf lines
# that admit the role to that database from the given networks over TLS only
# (scram-sha-256 passwords, or client certificates whose CN is the role
# name); the same networks without TLS are rejected. With --auth scram the
# role's password is asked for interactively (never on the command line).
# The services create the tables on first use.
set -euo pipefail

database=RMDB
role=quillmarch
auth=scram
cert=
key=
clients=()

die() { printf 'setup-server: %s\n' "$*" >&2; exit 1; }
plain() { [[ $1 =~ ^[A-Za-z_][A-Za-z0-9_]{0,62}$ ]]; }

while [ $# -gt 0 ]; do
  case $1 in
    --database) database=${2:?}; shift 2 ;;
    --role) role=${2:?}; shift 2 ;;
    --auth) auth=${2:?}; shift 2 ;;
    --clients) clients+=("${2:?}"); shift 2 ;;
    --server-cert) cert=${2:?}; shift 2 ;;
    --server-key) key=${2:?}; shift 2 ;;
    *) die "unknown argument '$1'" ;;
  esac
done

[ "$(id -u)" = 0 ] || die "run as root"
plain "$database" || die "database name '$database' is not a plain name"
plain "$role" || die "role name '$role' is not a plain name"
case $auth in scram|cert) ;; *) die "--auth is scram or cert" ;; esac
[ ${#clients[@]} -gt 0 ] || die "name the defended servers' networks with --clients CIDR"
for c in "${clients[@]}"; do
  [[ $c =~ ^[0-9a-fA-F.:]+/[0-9]{1,3}$ ]] || die "'$c' is not an address/prefix"
done
if [ -n "$cert" ] || [ -n "$key" ]; then
  [ -r "$cert" ] && [ -r "$key" ] || die "--server-cert and --server-key name readable files"
fi

psql_as_postgres() { runuser -u postgres -- psql -X -v ON_ERROR_STOP=1 -q "$@"; }

# Role and database (names checked above, quoted for the server).
psql_as_postgres -d postgres <<SQL
SELECT format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE', '$role')
WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$role') \gexec
SELECT format('CREATE DATABASE %I OWNER %I ENCODING ''UTF8'' TEMPLATE template0', '$database', '$role')
WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$database') \gexec
REVOKE ALL ON DATABASE "$database" FROM PUBLIC;
GRANT CONNECT, TEMPORARY ON DATABASE "$database" TO "$role";
SQL
psql_as_postgres -d "$database" -c 'CREATE EXTENSION IF NOT EXISTS citext'

if [ "$auth" = scram ]; then
  echo "Password for role $role (stored as a scram-sha-256 verifier):"
  psql_as_postgres -d postgres -c "SET password_encryption = 'scram-sha-256'" \
    -c "\\password \"$role\""
fi

# TLS: the server's certificate and key, readable by the server only.
data=$(psql_as_postgres -d postgres -At -c 'SHOW data_directory')
if [ -n "$cert" ]; then
  install -o postgres -g postgres -m 0644 "$cert" "$data/quillmarch-server.crt"
  install -o postgres -g postgres -m 0600 "$key" "$data/quillmarch-server.key"
  psql_as_postgres -d postgres \
    -c "ALTER SYSTEM SET ssl_cert_file = '$data/quillmarch-server.crt'" \
    -c "ALTER SYSTEM SET ssl_key_file = '$data/quillmarch-server.key'"
fi
psql_as_postgres -d postgres -c "ALTER SYSTEM SET ssl = on" \
  -c "ALTER SYSTEM SET listen_addresses = '*'"

# pg_hba.conf: our lines first (the first matching line decides).
hba=$(psql_as_postgres -d postgres -At -c 'SHOW hba_file')
method=scram-sha-256
[ "$auth" = cert ] && method=cert
begin='# quillmarch fleet database (setup-server.sh)'
end='# end of quillmarch fleet database'
tmp=$(mktemp)
{
  echo "$begin"
  for c in "${clients[@]}"; do
    echo "hostnossl $database $role $c reject"
    echo "hostssl   $database $role $c $method"
  done
  echo "$end"
  sed "/^$begin\$/,/^$end\$/d" "$hba"
} > "$tmp"
install -o postgres -g postgres -m 0640 "$tmp" "$hba"
rm -f "$tmp"

systemctl restart postgresql
echo "Done. On each defended server set the Database value of the configuration to:"
echo "  Provider=PostgreSQL;Server=<this host's name>;Database=$database;User ID=$role;SSL Root Cert=/etc/quillmarch/pg-root.pem;$([ "$auth" = scram ] && echo 'Passfile=/etc/quillmarch/pgpass' || echo 'SSL Cert=/etc/quillmarch/pg-client.pem;SSL Key=/etc/quillmarch/pg-client.key')"
