// The Node.js comparison for the JSON endpoint: Node's http module doing the
// demo's echo on the same request message.  node nodeEcho.mjs PORT
import http from 'node:http';

const port = Number(process.argv[2]);
http
  .createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      try {
        const message = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        response.writeHead(200);
        response.end(`'${message.data[0]}' modified by back-end`);
      } catch (e) {
        response.writeHead(500);
        response.end(String(e));
      }
    });
  })
  .listen(port, '127.0.0.1');
