// The page's declared contract with the core, as JSON Schemas made from ui/src/ipc/commands.ts,
// and a check of recorded exchanges against it.
//   node page_contract.mjs schemas              -> {"<command>": {"args": schema, "answer": schema}, ...}
//   node page_contract.mjs check <records.json> -> one line per mismatch; exit 1 when any
// A record is {"cmd", "args", "answer"} ("answer" is the core's ok value, absent for an error),
// or {"event"}: a message of the mail event channel, checked against MailEvent (ipc/events.ts).
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = process.env.TEVRA_UI_DIR ?? path.resolve(here, '../../ui');
const require = createRequire(path.join(ui, 'package.json'));
const { createGenerator } = require('ts-json-schema-generator');
const Ajv = require('ajv');

function generator(file, type) {
  return createGenerator({
    path: path.join(ui, file),
    tsconfig: path.join(ui, 'tsconfig.json'),
    type,
    expose: 'all',
    topRef: true,
    skipTypeCheck: true,
    functions: 'hide',
    // Interfaces are closed: a key the core sends that the page does not declare is a mismatch
    // (usually a misspelling on one side).
    additionalProperties: false,
  });
}

function commandSchemas() {
  const root = generator('src/ipc/commands.ts', 'Commands').createSchema('Commands');
  const events = generator('src/ipc/events.ts', 'MailEvent').createSchema('MailEvent');
  const definitions = { ...events.definitions, ...root.definitions };
  const commands = definitions.Commands;
  const out = {};
  for (const [name, tuple] of Object.entries(commands.properties)) {
    const [args, answer] = tuple.items;
    out[name] = { args, answer };
  }
  return { definitions, commands: out };
}

function check(recordsPath) {
  const { definitions, commands } = commandSchemas();
  const ajv = new Ajv({ allErrors: true, strict: false });
  ajv.addSchema({ $id: 'page', definitions });
  const compiled = new Map();
  const validator = (name, part) => {
    const key = name + ' ' + part;
    if (!compiled.has(key)) {
      const schema = JSON.parse(JSON.stringify(commands[name][part]).replaceAll('"#/definitions/', '"page#/definitions/'));
      compiled.set(key, ajv.compile(schema));
    }
    return compiled.get(key);
  };
  const records = JSON.parse(readFileSync(recordsPath, 'utf8'));
  const problems = [];
  const eventValidator = ajv.compile({ $ref: 'page#/definitions/MailEvent' });
  for (const r of records) {
    if ('event' in r) {
      if (!eventValidator(r.event)) {
        for (const e of relevant(eventValidator.errors)) problems.push(`event ${r.event?.kind} ${describe(e, r.event)}`);
      }
      continue;
    }
    if (!commands[r.cmd]) {
      problems.push(`${r.cmd}: not declared by the page`);
      continue;
    }
    for (const [part, value] of [['args', r.args ?? {}], ['answer', r.answer]]) {
      if (part === 'answer' && !('answer' in r)) continue;
      const validate = validator(r.cmd, part);
      if (validate(value)) continue;
      for (const e of relevant(validate.errors)) problems.push(`${r.cmd} ${part}${r.label ? ' [' + r.label + ']' : ''} ${describe(e, value)}`);
    }
  }
  return [...new Set(problems)];
}

// The errors worth reading: a union's branches whose `kind` does not match say nothing.
function relevant(errors) {
  const otherKinds = errors
    .filter((e) => e.keyword === 'const' && e.schemaPath.endsWith('/properties/kind/const'))
    .map((e) => e.schemaPath.slice(0, -'properties/kind/const'.length));
  const kept = errors.filter((e) => !otherKinds.some((branch) => e.schemaPath.startsWith(branch)));
  const specific = kept.filter((e) => e.keyword !== 'anyOf');
  return specific.length ? specific : kept;
}

function describe(e, value) {
  const detail = e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : '';
  const got = JSON.stringify(pick(value, e.instancePath)) ?? 'nothing';
  return `${e.instancePath || '(top)'}: ${e.message}${detail}; got ${got.slice(0, 160)}`;
}

function pick(value, pointer) {
  for (const part of pointer.split('/').slice(1)) value = value?.[part.replaceAll('~1', '/').replaceAll('~0', '~')];
  return value;
}

const [mode, file] = process.argv.slice(2);
if (mode === 'schemas') {
  process.stdout.write(JSON.stringify(commandSchemas()) + '\n');
} else if (mode === 'check') {
  const problems = check(file);
  for (const p of problems) process.stdout.write(p + '\n');
  process.exit(problems.length ? 1 : 0);
} else {
  process.stderr.write('usage: page_contract.mjs schemas | check <records.json>\n');
  process.exit(2);
}
