#!/bin/sh
# Creates a local test certificate authority and server certificates for the session server's tests.
#
#   server/make-test-ca.sh OUTDIR
#
# OUTDIR receives:
#   ca.pem                       the test authority (point SSL_CERT_FILE or NODE_EXTRA_CA_CERTS at it)
#   server.pem  server.key       valid for 127.0.0.1, ::1 and localhost, signed by the test authority
#   expired.pem expired.key      same names, signed by the test authority, validity ended in 2021
#   wronghost.pem wronghost.key  signed by the test authority for wrong-host.invalid only
#   rogue-ca.pem                 a second authority that nobody trusts
#   rogue.pem   rogue.key        valid names, signed by the rogue authority
# Existing files are replaced. Needs only the openssl command.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

ossl() { openssl "$@" 2>>"$work/openssl.err" || { cat "$work/openssl.err" >&2; exit 1; }; }

# make_ca NAME SUBJECT
make_ca() {
    ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
        -subj "$2" -keyout "$work/$1.key" -out "$work/$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    mkdir -p "$work/$1.db"
    : > "$work/$1.db/index.txt"
    echo 1000 > "$work/$1.db/serial"
    cat > "$work/$1.cnf" <<EOF
[ ca ]
default_ca = testca
[ testca ]
dir = $work/$1.db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $work/$1.pem
private_key = $work/$1.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = copy
[ anything ]
commonName = supplied
[ server_ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
EOF
}

# make_cert CA NAME SAN STARTDATE ENDDATE
make_cert() {
    ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
        -subj "/CN=$2" -keyout "$work/$2.key" -out "$work/$2.csr" -addext "subjectAltName=$3"
    ossl ca -batch -notext -config "$work/$1.cnf" -extensions server_ext \
        -startdate "$4" -enddate "$5" -in "$work/$2.csr" -out "$work/$2.pem"
    cp "$work/$2.pem" "$out/$2.pem"
    cp "$work/$2.key" "$out/$2.key"
    chmod 600 "$out/$2.key"
}

now=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+3650 days' +%Y%m%d%H%M%SZ)
names="DNS:localhost,IP:127.0.0.1,IP:::1"

make_ca ca "/CN=Quillmere Test Authority"
make_ca rogue-ca "/CN=Quillmere Rogue Authority"

make_cert ca server "$names" "$now" "$later"
make_cert ca expired "$names" 20200101000000Z 20210101000000Z
make_cert ca wronghost "DNS:wrong-host.invalid" "$now" "$later"
make_cert rogue-ca rogue "$names" "$now" "$later"

cp "$work/ca.pem" "$out/ca.pem"
cp "$work/rogue-ca.pem" "$out/rogue-ca.pem"
echo "test certificates written to $out"
