import './tokens.css';
import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { createShellBridge } from './lib/bridge';

const target = document.getElementById('app');
if (!target) throw new Error('no #app element to mount the page on');
mount(App, { target, props: { bridge: createShellBridge(window) } });
