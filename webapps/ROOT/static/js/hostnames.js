// Hosts of one name told apart: in a list or chooser, a name that two of the
// listed hosts share is shown with each one's address, and with its number
// as well where the address is shared too (cloned agents behind one
// address).

import { getJSON } from './api.js';

// hosts: [{ id, name, address }]; gives each id (as text) its label.
export function hostLabels(hosts) {
  const count = (map, key) => map.set(key, (map.get(key) || 0) + 1);
  const names = new Map();
  const places = new Map();
  const place = (host) => `${host.name}\n${host.address || ''}`;
  for (const host of hosts) {
    count(names, host.name);
    count(places, place(host));
  }
  return new Map(
    hosts.map((host) => {
      if (names.get(host.name) < 2) return [String(host.id), host.name];
      const apart = host.address ? [host.address] : [];
      if (!host.address || places.get(place(host)) > 1) apart.push(`#${host.id}`);
      return [String(host.id), `${host.name} (${apart.join(', ')})`];
    }),
  );
}

// The records of the status list (/status/hosts/list), which carry each
// host's address; gives each id (as text) its label.
export function listedLabels(records) {
  return hostLabels(records.map((host) => ({ id: host.id, name: host.hostname, address: host.address })));
}

// hosts: [{ id, name }] as the map gives them; the same with their labels
// as names. The addresses come from the status list, asked only for the
// hosts whose name repeats.
export async function labelled(hosts) {
  const seen = new Map();
  for (const host of hosts) seen.set(host.name, (seen.get(host.name) || 0) + 1);
  const twins = hosts.filter((host) => seen.get(host.name) > 1);
  if (twins.length === 0) return hosts;
  const addresses = new Map();
  try {
    const answer = await getJSON('/status/hosts/list', { hostid: twins.map((host) => String(host.id)), results: String(twins.length) });
    for (const record of answer.records || []) addresses.set(String(record.id), record.address);
  } catch {
    // The numbers alone tell them apart.
  }
  const labels = hostLabels(hosts.map((host) => ({ ...host, address: addresses.get(String(host.id)) })));
  return hosts.map((host) => ({ ...host, name: labels.get(String(host.id)) }));
}

// hosts: [{ id, name }], a host possibly more than once (the hosts of a
// list of events); gives each id (as text) its label as labelled() does,
// telling apart only hosts, not the rows of one host.
export async function labelsOf(hosts) {
  const once = new Map();
  for (const host of hosts) once.set(String(host.id), { id: String(host.id), name: host.name });
  const labels = await labelled([...once.values()]);
  return new Map(labels.map((host) => [host.id, host.name]));
}
