# Sourced by the load scripts.
#   wait_for_port PORT                 waits until something listens on PORT
#   write_nginx_conf DIR PORT WORKERS  the nginx baseline's configuration:
# it writes DIR/nginx.conf: nginx in the foreground, everything it writes below
# DIR, access log off, sendfile; it serves DIR/html as static files and
# answers POST /finished-edit/ with an empty 200 after reading the body.
write_nginx_conf() {
  local dir=$1 port=$2 workers=$3
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/html;
    location = /finished-edit/ { client_body_buffer_size 16k; return 200; }
  }
}
CONF
}

wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
