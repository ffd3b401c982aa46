#!/usr/bin/env bash
# Makes a throw-away test CA in the folder given as $1 (the TLS tests call it at test time; no
# key is ever committed): root, intermediate, and leaves for 127.0.0.1 signed by the
# intermediate: good, expired, for another host; plus the chain files a server sends.
set -euo pipefail
cd "$1"
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }
cat > ca.ext <<'X'
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
X
cat > leaf.ext <<'X'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
X
cat > wrong.ext <<'X'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:example.invalid
X
cat > ca.cnf <<'X'
[ca]
default_ca = CA_default
[CA_default]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = policy_any
unique_subject = no
[policy_any]
commonName = supplied
X
: > index.txt
echo 1000 > serial
key root.key
openssl req -x509 -new -key root.key -subj "/CN=Mirvok Test Root" -days 3 -sha256 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem
key inter.key
openssl req -new -key inter.key -subj "/CN=Mirvok Test Intermediate" -out inter.csr
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3 -sha256 -extfile ca.ext \
  -out inter.pem 2>/dev/null
for leaf in leaf wrong expired; do
  key $leaf.key
  openssl req -new -key $leaf.key -subj "/CN=$leaf" -out $leaf.csr
done
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 3 -sha256 -extfile leaf.ext \
  -out leaf.pem 2>/dev/null
openssl x509 -req -in wrong.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 3 -sha256 -extfile wrong.ext \
  -out wrong.pem 2>/dev/null
openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -in expired.csr -out expired.pem -notext \
  -startdate 20200101000000Z -enddate 20200102000000Z -extfile leaf.ext 2>/dev/null
cat leaf.pem inter.pem > leaf-chain.pem
cat wrong.pem inter.pem > wrong-chain.pem
cat expired.pem inter.pem > expired-chain.pem
