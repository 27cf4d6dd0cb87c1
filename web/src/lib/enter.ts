/**
 * Whether a key press is an Enter that commits what was typed. An Enter that ends an input
 * method's composition is not, also where the engine ends the composition before the key press
 * arrives: the press then says it is no longer composing but still carries the composition's key
 * code, 229.
 */
export function isCommitEnter(event: Pick<KeyboardEvent, 'key' | 'isComposing' | 'keyCode'>): boolean {
  return event.key === 'Enter' && !event.isComposing && event.keyCode !== 229;
}
